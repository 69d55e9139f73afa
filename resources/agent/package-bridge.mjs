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
import { homedir } from "node:os";
import { dirname, isAbsolute, join, resolve } from "node:path";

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

// Only the two modules a package operation needs: the library's entry point
// loads the whole agent and takes seconds to start.
async function packageManagerModules() {
  const core = "./node_modules/@mariozechner/pi-coding-agent/dist/core/";
  const [settings, packages] = await Promise.all([
    import(new URL(`${core}settings-manager.js`, import.meta.url)),
    import(new URL(`${core}package-manager.js`, import.meta.url)),
  ]);
  return { SettingsManager: settings.SettingsManager, DefaultPackageManager: packages.DefaultPackageManager };
}

const sourceOf = (entry) => (typeof entry === "string" ? entry : entry.source);
const RESOURCE_KINDS = ["extensions", "skills", "prompts", "themes"];
const isDisabled = (entry) =>
  typeof entry === "object" && RESOURCE_KINDS.every((kind) => Array.isArray(entry[kind]) && entry[kind].length === 0);

function settingsEntries(settings, scope) {
  const holder = scope === "project" ? settings.getProjectSettings() : settings.getGlobalSettings();
  return holder.packages ?? [];
}

// A local folder or file, as the package manager tells sources apart: every
// source without one of these prefixes.
const isLocal = (source) => !/^(npm|git|github|http|https|ssh):/.test(source.trim());

// A local path as the package manager resolves it against a folder.
function localPath(source, base) {
  const trimmed = source.trim();
  if (trimmed.startsWith("~")) return join(homedir(), trimmed.slice(trimmed.startsWith("~/") ? 2 : 1));
  return resolve(base, trimmed);
}

// Settings keep a local source relative to its scope's folder (the agent
// directory, or the project's ".pi"); a record names it by its absolute path,
// which every later operation, run from another folder, resolves the same way.
function recordSource(stored, scope, { agentDir, cwd }) {
  if (!isLocal(stored)) return stored;
  return localPath(stored, scope === "project" ? join(cwd, ".pi") : agentDir);
}

// A source the page gives, read as the package manager reads it: a local
// one from the working folder.
const requestedSource = (source, cwd) => (isLocal(source) ? localPath(source, cwd) : source);

function records(manager, settings, scope, folders) {
  const scopes = scope ? [scope] : ["user", "project"];
  return scopes.flatMap((current) =>
    settingsEntries(settings, current).map((entry) => {
      const source = recordSource(sourceOf(entry), current, folders);
      return {
        packageId: `${current}:${source}`,
        source,
        scope: current,
        enabled: !isDisabled(entry),
        filtered: typeof entry === "object",
        installedPath: manager.getInstalledPath(sourceOf(entry), current) ?? null,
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

// A source matches the entry it names once both are read the same way, or
// an entry installed in the same folder.
async function setEnabled(manager, settings, { request, cwd, agentDir }, enabled) {
  const { source, scope } = request;
  const entries = settingsEntries(settings, scope);
  const installed = manager.getInstalledPath(source, scope);
  const named = requestedSource(source, cwd);
  const index = entries.findIndex(
    (entry) =>
      recordSource(sourceOf(entry), scope, { agentDir, cwd }) === named ||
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
      await setEnabled(manager, settings, line, request.enabled === true);
      break;
    default:
      throw new BridgeError(PROTOCOL_FAILED);
  }
  await settings.flush();
  return records(manager, settings, request.action === "list" ? request.scope : undefined, { agentDir, cwd });
}

// The record of the package an install, update or switch named; list and
// remove answer none.
function changedRecord(packages, { request, cwd }) {
  if (!["install", "update", "set_enabled"].includes(request.action)) return undefined;
  const named = requestedSource(request.source, cwd);
  return packages.find(
    (record) => record.source === named && (request.scope === undefined || record.scope === request.scope),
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
    const pi = await packageManagerModules();
    const packages = await perform(pi, line);
    writeResult(`${JSON.stringify({ ok: true, packages, package: changedRecord(packages, line) })}\n`);
    process.exit(0);
  } catch (error) {
    const code = error instanceof BridgeError ? error.code : `${line.request.action}_failed`;
    process.stderr.write(`${JSON.stringify({ code, message: String(error?.message ?? error) })}\n`);
    writeResult(`${JSON.stringify({ ok: false, error: { code } })}\n`);
    process.exit(1);
  }
}

main();
