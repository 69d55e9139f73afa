// The one-shot migration bridge: one legacy chat session in, one agent
// session file out. Standard input: {"schemaVersion":1,"cwd","sessionDir",
// "messages":[{"role","content","timestampMs"}]}. Standard output: exactly
// one line, {"ok":true,"status","sessionId","path","entryIds","messageCount"}
// or {"ok":false,"error":{"code"}} (exit code 1).
//
// Invariants:
// - The file name comes from a digest of the input, so the same input finds
//   its file again and answers "existing" with it; never a second file.
// - The file is written whole under a temporary name and then renamed, also
//   when it holds no assistant message (the library writes a session file
//   only once one is there), so the answered path always exists.
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { isAbsolute, join } from "node:path";

class BridgeError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

const writeStdout = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, encoding, callback) => process.stderr.write(chunk, encoding, callback);

function readInput() {
  const text = readFileSync(0, "utf8");
  const newline = text.indexOf("\n");
  let input;
  try {
    input = JSON.parse(newline === -1 ? text : text.slice(0, newline));
  } catch {
    throw new BridgeError("invalid_migration_input");
  }
  const validMessage = (m) =>
    m !== null && typeof m === "object" && (m.role === "user" || m.role === "assistant") &&
    typeof m.content === "string" && Number.isSafeInteger(m.timestampMs) && m.timestampMs >= 0;
  const valid =
    input?.schemaVersion === 1 &&
    typeof input.cwd === "string" && isAbsolute(input.cwd) &&
    typeof input.sessionDir === "string" && isAbsolute(input.sessionDir) &&
    Array.isArray(input.messages) && input.messages.length > 0 && input.messages.every(validMessage);
  if (!valid) throw new BridgeError("invalid_migration_input");
  return input;
}

const ZERO_COST = { input: 0, output: 0, cacheRead: 0, cacheWrite: 0, total: 0 };

function agentMessage({ role, content, timestampMs }) {
  const blocks = [{ type: "text", text: content }];
  if (role === "user") return { role, content: blocks, timestamp: timestampMs };
  return {
    role,
    content: blocks,
    api: "openai-completions",
    provider: "orvane-legacy",
    model: "legacy",
    usage: { input: 0, output: 0, cacheRead: 0, cacheWrite: 0, totalTokens: 0, cost: ZERO_COST },
    stopReason: "stop",
    timestamp: timestampMs,
  };
}

function answer(status, sessionId, path, entryIds) {
  return { ok: true, status, sessionId, path, entryIds, messageCount: entryIds.length };
}

function existing(SessionManager, path, input) {
  const session = SessionManager.open(path, input.sessionDir, input.cwd);
  const ids = session.getEntries().filter((entry) => entry.type === "message").map((entry) => entry.id);
  if (ids.length !== input.messages.length) throw new BridgeError("migrated_session_mismatch");
  return answer("existing", session.getSessionId(), path, ids);
}

function create(SessionManager, path, input) {
  const session = SessionManager.inMemory(input.cwd);
  const ids = input.messages.map((message) => session.appendMessage(agentMessage(message)));
  const lines = [session.getHeader(), ...session.getEntries()].map((entry) => JSON.stringify(entry));
  mkdirSync(input.sessionDir, { recursive: true });
  const partial = `${path}.${process.pid}.partial`;
  writeFileSync(partial, `${lines.join("\n")}\n`, { mode: 0o600 });
  renameSync(partial, path);
  return answer("created", session.getSessionId(), path, ids);
}

async function main() {
  const input = readInput();
  process.env.PI_OFFLINE = "1";
  process.env.PI_SKIP_VERSION_CHECK = "1";
  process.env.PI_TELEMETRY = "0";
  const { SessionManager } = await import("@mariozechner/pi-coding-agent");
  const digest = createHash("sha256")
    .update(JSON.stringify({ cwd: input.cwd, messages: input.messages }))
    .digest("hex")
    .slice(0, 32);
  const path = join(input.sessionDir, `legacy-${digest}.jsonl`);
  return existsSync(path) ? existing(SessionManager, path, input) : create(SessionManager, path, input);
}

main().then(
  (result) => {
    writeStdout(`${JSON.stringify(result)}\n`);
    process.exit(0);
  },
  (error) => {
    const code = error instanceof BridgeError ? error.code : "session_write_failed";
    process.stderr.write(`migration failed: ${String(error?.message ?? error)}\n`);
    writeStdout(`${JSON.stringify({ ok: false, error: { code } })}\n`);
    process.exit(1);
  },
);
