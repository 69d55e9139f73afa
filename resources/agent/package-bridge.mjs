// The one-shot package bridge: one package operation ("list", "install",
// "update", "remove", "set_enabled") on the Pi coding agent's package manager.
// Standard input: one line {"agentDir","cwd","request","schemaVersion":1}.
// Standard output: exactly one line, {"ok":true,"packages":[...]} or
// {"ok":false,"error":{"code":...}} (exit code 1). Everything else, the
// library's and npm's output included, goes to standard error.
//
// Invariants:
// - npm is the managed runtime's own (the folder of this Node executable
//   comes first on PATH), runs no install scripts, and installs user-scope
//   packages under the agent data directory, never beside the runtime.
// - The bridge calls no host tool.
import { readFileSync } from "node:fs";
import { dirname, isAbsolute, join } from "node:path";

const PROTOCOL_FAILED = "invalid_request";

function readRequestLine() {
  const text = readFileSync(0, "utf8");
  const newline = text.indexOf("\n");
  return JSON.parse(newline === -1 ? text : text.slice(0, newline));
}

function configure(agentDir) {
  process.env.PI_CODING_AGENT_DIR = agentDir;
  process.env.PI_SKIP_VERSION_CHECK = "1";
  process.env.PI_TELEMETRY = "0";
  process.env.PATH = [dirname(process.execPath), process.env.PATH].filter(Boolean).join(":");
  process.env.npm_config_prefix = join(agentDir, "npm-global");
  process.env.npm_config_ignore_scripts = "true";
  process.env.npm_config_audit = "false";
  process.env.npm_config_fund = "false";
  process.env.npm_config_update_notifier = "false";
  process.env.npm_config_progress = "false";
  process.env.npm_config_loglevel = "error";
}

// The package manager's children inherit standard output unless the
// library's stdout guard is on; it is the library's own switch for this.
async function guardStdout() {
  const guard = await import(
    new URL("./node_modules/@mariozechner/pi-coding-agent/dist/core/output-guard.js", import.meta.url)
  );
  guard.takeOverStdout();
  return guard.writeRawStdout;
}

const sourceOf = (entry) => (typeof entry === "string" ? entry : entry.source);
const RESOURCE_KINDS = ["extensions", "skills", "prompts", "themes"];
const isDisabled = (entry) =>
  typeof entry === "object" && RESOURCE_KINDS.every((kind) => Array.isArray(entry[kind]) && entry[kind].length === 0);

function settingsEntries(settings, scope) {
  const holder = scope === "project" ? settings.getProjectSettings() : settings.getGlobalSettings();
  return holder.packages ?? [];
}

function records(manager, settings, scope) {
  const scopes = scope ? [scope] : ["user", "project"];
  return scopes.flatMap((current) =>
    settingsEntries(settings, current).map((entry) => {
      const source = sourceOf(entry);
      return {
        packageId: `${current}:${source}`,
        source,
        scope: current,
        enabled: !isDisabled(entry),
        filtered: typeof entry === "object",
        installedPath: manager.getInstalledPath(source, current) ?? null,
        compatibility: "unchecked",
      };
    }),
  );
}

class BridgeError extends Error {
  constructor(code) {
    super(code);
    this.code = code;
  }
}

// Settings keep local sources relative to the scope's folder: a source also
// matches an entry that resolves to the same installed folder.
async function setEnabled(manager, settings, source, scope, enabled) {
  const entries = settingsEntries(settings, scope);
  const installed = manager.getInstalledPath(source, scope);
  const index = entries.findIndex(
    (entry) =>
      sourceOf(entry) === source ||
      (installed !== undefined && manager.getInstalledPath(sourceOf(entry), scope) === installed),
  );
  if (index === -1) throw new BridgeError("package_not_found");
  const next = [...entries];
  const stored = sourceOf(entries[index]);
  next[index] = enabled ? stored : { source: stored, ...Object.fromEntries(RESOURCE_KINDS.map((kind) => [kind, []])) };
  if (scope === "project") settings.setProjectPackages(next);
  else settings.setPackages(next);
  await settings.flush();
}

async function perform(pi, line) {
  const { agentDir, cwd, request } = line;
  const settings = pi.SettingsManager.create(cwd, agentDir);
  const manager = new pi.DefaultPackageManager({ cwd, agentDir, settingsManager: settings });
  const local = request.scope === "project";
  switch (request.action) {
    case "list":
      break;
    case "install":
      await manager.installAndPersist(request.source, { local });
      break;
    case "update":
      await manager.update(request.source);
      break;
    case "remove":
      if (!(await manager.removeAndPersist(request.source, { local }))) throw new BridgeError("package_not_found");
      break;
    case "set_enabled":
      await setEnabled(manager, settings, request.source, request.scope, request.enabled === true);
      break;
    default:
      throw new BridgeError(PROTOCOL_FAILED);
  }
  await settings.flush();
  return records(manager, settings, request.action === "list" ? request.scope : undefined);
}

// The record of the package an install, update or switch named; list and
// remove answer none.
function changedRecord(packages, request) {
  if (!["install", "update", "set_enabled"].includes(request.action)) return undefined;
  return packages.find(
    (record) => record.source === request.source && (request.scope === undefined || record.scope === request.scope),
  );
}

function validLine(line) {
  const request = line?.request;
  return (
    line?.schemaVersion === 1 &&
    typeof line.agentDir === "string" && isAbsolute(line.agentDir) &&
    typeof line.cwd === "string" && isAbsolute(line.cwd) &&
    request !== null && typeof request === "object" && typeof request.action === "string" &&
    (request.source === undefined || typeof request.source === "string") &&
    (request.scope === undefined || request.scope === "user" || request.scope === "project")
  );
}

async function main() {
  let writeResult = (text) => process.stdout.write(text);
  let line;
  try {
    line = readRequestLine();
  } catch {
    line = undefined;
  }
  if (!validLine(line)) {
    writeResult(`${JSON.stringify({ ok: false, error: { code: PROTOCOL_FAILED } })}\n`);
    process.exit(1);
  }
  configure(line.agentDir);
  try {
    writeResult = await guardStdout();
    const pi = await import("@mariozechner/pi-coding-agent");
    const packages = await perform(pi, line);
    writeResult(`${JSON.stringify({ ok: true, packages, package: changedRecord(packages, line.request) })}\n`);
    process.exit(0);
  } catch (error) {
    const code = error instanceof BridgeError ? error.code : `${line.request.action}_failed`;
    process.stderr.write(`${JSON.stringify({ code, message: String(error?.message ?? error) })}\n`);
    writeResult(`${JSON.stringify({ ok: false, error: { code } })}\n`);
    process.exit(1);
  }
}

main();
