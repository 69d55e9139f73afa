// The Orvane agent host: one Pi coding agent session behind JSON lines on
// stdin/stdout. Set up only by its ORVANE_ environment; provider credentials,
// host tools and project trust come over the private control socket.
//
// Invariants:
// - stdout carries frames only: one JSON line each, at most 8 MiB, never a
//   top-level secret-named member; everything else the library prints goes
//   to stderr.
// - Every command gets exactly one response with its id.
// - Values from the back end (keys, header values) are used literally: never
//   as a shell command or an environment variable name.
// - Nothing downloads a program; project-local resources load only after the
//   user trusted the working directory.
import { randomUUID } from "node:crypto";
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from "node:fs";
import { enableCompileCache, flushCompileCache } from "node:module";
import { homedir } from "node:os";
import { dirname, join, resolve, sep } from "node:path";

import { ControlConnection, controlRequest } from "./control-client.mjs";

const MAX_FRAME_BYTES = 8 * 1024 * 1024;
const IDLE_COLLECTION_MS = 2000;
// Present when the back end starts Node with --expose-gc.
const collectGarbage = typeof globalThis.gc === "function" ? globalThis.gc : undefined;
const MANAGED_PROVIDER = "orvane";
const MANAGED_ACCOUNT = "__orvane_managed__";
// Satisfies the library's "apiKey required" rule; contains "=", so it can
// never name an environment variable. The real key is a runtime override.
const KEY_PLACEHOLDER = "orvane=credential-from-control-socket";
const READ_TOOLS = new Set(["read", "grep", "find", "ls"]);
const REVERSIBLE_TOOLS = new Set(["edit", "write"]);
const SECRET_WORDS = new Set([
  "token", "apikey", "secret", "cookie", "password", "setcookie", "credential", "credentials",
  "accesstoken", "refreshtoken", "clientsecret", "authorization",
]);

// --- stdout belongs to the frames -------------------------------------------

const writeStdout = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, encoding, callback) => process.stderr.write(chunk, encoding, callback);
const log = (message) => process.stderr.write(`[orvane-agent-host] ${message}\n`);

function isSecretName(name) {
  return SECRET_WORDS.has(name.replace(/[^A-Za-z0-9]/g, "").toLowerCase());
}

// Image data stays out of frames: a long session with pictures must stay
// below the frame limit. The block keeps its type and MIME type.
function withoutImages(value) {
  if (Array.isArray(value)) return value.map(withoutImages);
  if (value === null || typeof value !== "object") return value;
  if (value.type === "image" && typeof value.data === "string") {
    return { type: "image", mimeType: value.mimeType, omitted: true };
  }
  const out = {};
  for (const [key, member] of Object.entries(value)) out[key] = withoutImages(member);
  return out;
}

function writeFrame(frame) {
  for (const name of Object.keys(frame)) {
    if (isSecretName(name)) {
      log(`dropped the member ${JSON.stringify(name)} of a ${frame.type} frame`);
      delete frame[name];
    }
  }
  let line = JSON.stringify(frame);
  if (Buffer.byteLength(line) > MAX_FRAME_BYTES) {
    line = JSON.stringify(
      frame.type === "response"
        ? { type: "response", id: frame.id, command: frame.command, success: false, error: "response exceeds the frame limit" }
        : { type: frame.type, oversized: true },
    );
  }
  writeStdout(`${line}\n`);
}

// --- configuration ------------------------------------------------------------

function jsonEnv(name, fallback) {
  const text = process.env[name];
  if (text === undefined || text === "") return fallback;
  return JSON.parse(text);
}

function readConfig() {
  const env = process.env;
  const required = (name) => {
    if (!env[name]) throw new Error(`${name} is not set`);
    return env[name];
  };
  return {
    cwd: resolve(required("ORVANE_AGENT_CWD")),
    dataDir: resolve(required("ORVANE_AGENT_DATA_DIR")),
    sessionPath: env.ORVANE_AGENT_SESSION_PATH || undefined,
    endpoint: required("ORVANE_AGENT_CONTROL_ENDPOINT"),
    token: required("ORVANE_AGENT_CONTROL_TOKEN"),
    accountMap: jsonEnv("ORVANE_PROVIDER_ACCOUNT_MAP", {}),
    providerConfigs: jsonEnv("ORVANE_PROVIDER_CONFIGS", {}),
    managedConfig: jsonEnv("ORVANE_MANAGED_PROVIDER_CONFIG", undefined),
    locale: env.ORVANE_RESPONSE_LOCALE === "en-US" ? "en-US" : "zh-CN",
    extensionPaths: jsonEnv("ORVANE_ADDITIONAL_EXTENSION_PATHS", []),
    skillPaths: jsonEnv("ORVANE_ADDITIONAL_SKILL_PATHS", []),
    promptPaths: jsonEnv("ORVANE_ADDITIONAL_PROMPT_PATHS", []),
    themePaths: jsonEnv("ORVANE_ADDITIONAL_THEME_PATHS", []),
    permissionMode: env.ORVANE_PERMISSION_MODE || "full_access",
  };
}

// The library reads these when its modules load: no downloads, no update or
// telemetry calls, and its agent folder is ours.
function configureLibrary(agentDir) {
  process.env.PI_OFFLINE = "1";
  process.env.PI_SKIP_VERSION_CHECK = "1";
  process.env.PI_TELEMETRY = "0";
  process.env.PI_CODING_AGENT_DIR = agentDir;
}

// Most of a cold start is compiling the package's modules: their compiled
// code is kept in the agents' folder for the next agent (Node checks each
// entry against its source).
function useCompileCache(dataDir) {
  enableCompileCache(join(dataDir, "compile-cache"));
}

// The doctor runs once per installed runtime, before any agent: given the
// agents' folder, it leaves the package's compiled code there, so that the
// first agent starts as fast and as small as the ones after it.
async function doctor() {
  configureLibrary(join(homedir(), ".orvane-agent-doctor-unused"));
  const dataDir = process.env.ORVANE_AGENT_DATA_DIR;
  if (dataDir) useCompileCache(resolve(dataDir));
  try {
    const pi = await import("@mariozechner/pi-coding-agent");
    const needed = ["createAgentSessionRuntime", "createAgentSessionFromServices", "SessionManager", "ModelRegistry",
      "AuthStorage", "DefaultResourceLoader", "SettingsManager"];
    const missing = needed.filter((name) => pi[name] === undefined);
    if (missing.length > 0) throw new Error(`the SDK lacks ${missing.join(", ")}`);
    if (dataDir) flushCompileCache();
    process.exit(0);
  } catch (error) {
    log(`doctor failed: ${error?.message ?? error}`);
    process.exit(1);
  }
}

// --- permission rule ------------------------------------------------------------

// Host tools carry their own class; the library's tools are classed here.
function needsApproval(mode, { requiresApproval, actionClass }) {
  if (mode === "full_access") return false;
  if (requiresApproval || actionClass === "irreversible") return true;
  return mode !== "auto_review";
}

function libraryToolClass(name) {
  if (READ_TOOLS.has(name)) return "read";
  if (REVERSIBLE_TOOLS.has(name)) return "reversible_write";
  return "irreversible";
}

// What each server of a host-approval block will run, for the user to see
// beside the summary: command and arguments with the working directory, or
// the URL, and only the names of its variables and headers. A word that is
// not plain is quoted, so a newline cannot pose as a line of its own.
function shownWord(value) {
  const text = String(value);
  return /^[A-Za-z0-9@%+=:,./_~^-]+$/.test(text) ? text : JSON.stringify(text);
}

function launchLines(launches) {
  const lines = [];
  const names = (list) => (Array.isArray(list) ? list.map(shownWord).join(", ") : "");
  for (const launch of Array.isArray(launches) ? launches : []) {
    if (!launch || typeof launch !== "object") continue;
    const server = shownWord(launch.serverName ?? "");
    if (typeof launch.command === "string") {
      const args = Array.isArray(launch.args) ? launch.args : [];
      lines.push(`${server} 运行: ${[launch.command, ...args].map(shownWord).join(" ")}`);
      if (typeof launch.cwd === "string") lines.push(`  工作目录: ${shownWord(launch.cwd)}`);
    } else if (typeof launch.url === "string") {
      lines.push(`${server} 连接: ${shownWord(launch.url)}`);
    }
    if (names(launch.envNames)) lines.push(`  环境变量: ${names(launch.envNames)}`);
    if (names(launch.headerNames)) lines.push(`  请求头: ${names(launch.headerNames)}`);
  }
  return lines;
}

// What a tool call will do, for the approval prompt: the file and a preview
// of what is written, the command of a shell call, the query of a search;
// any other call as its arguments one per line, never as raw JSON. Long
// texts are cut; a secret-named argument shows only that it is set.
const PREVIEW_LINES = 12;
const PREVIEW_CHARS = 800;
const ARGUMENT_CHARS = 300;

const APPROVAL_WORDS = {
  "zh-CN": {
    read: "读取文件", write: "写入文件", edit: "编辑文件", bash: "运行命令", grep: "搜索内容", find: "查找文件",
    ls: "列出文件夹", search: "搜索", url: "打开网址", preview: "内容预览", replace: "替换", with: "改为",
    inFolder: "位置", more: (n) => `……（另有 ${n} 行）`, cut: "……", edits: (n) => `共 ${n} 处修改`, secret: "（已设置）",
    sep: "：",
  },
  "en-US": {
    read: "Read file", write: "Write file", edit: "Edit file", bash: "Run command", grep: "Search file contents",
    find: "Find files", ls: "List folder", search: "Search", url: "Open address", preview: "Preview",
    replace: "Replace", with: "With", inFolder: "In", more: (n) => `… (${n} more lines)`, cut: "…",
    edits: (n) => `${n} changes in all`, secret: "(set)", sep: ": ",
  },
};

function clipped(text, words, chars = PREVIEW_CHARS) {
  const lines = String(text).split("\n");
  let shown = lines.slice(0, PREVIEW_LINES).join("\n");
  let tail = lines.length > PREVIEW_LINES ? `\n${words.more(lines.length - PREVIEW_LINES)}` : "";
  if (shown.length > chars) {
    shown = shown.slice(0, chars);
    tail = `\n${words.cut}`;
  }
  return shown + tail;
}

function argumentLine(name, value, words) {
  if (isSecretName(name)) return `${name}${words.sep}${words.secret}`;
  const text = typeof value === "string" ? value : JSON.stringify(value);
  return `${name}${words.sep}${text.length > ARGUMENT_CHARS ? `${text.slice(0, ARGUMENT_CHARS)}${words.cut}` : text}`;
}

// Where a file tool will act, resolved as the library's file tools resolve a
// path: a leading "@" dropped, "~" the home folder, anything relative taken
// from the session's working folder. Nothing for other tools.
const FILE_TOOLS = new Set(["read", "write", "edit"]);

function toolTarget(toolName, input, cwd) {
  if (!FILE_TOOLS.has(toolName) || !input || typeof input !== "object") return undefined;
  const raw = typeof input.path === "string" ? input.path : typeof input.filePath === "string" ? input.filePath : "";
  if (!raw) return undefined;
  const path = raw.startsWith("@") ? raw.slice(1) : raw;
  const expanded = path === "~" ? homedir() : path.startsWith("~/") ? homedir() + path.slice(1) : path;
  return resolve(cwd, expanded);
}

function describeToolCall(toolName, input, locale) {
  const words = APPROVAL_WORDS[locale === "en-US" ? "en-US" : "zh-CN"];
  const args = input && typeof input === "object" && !Array.isArray(input) ? input : {};
  const text = (key) => (typeof args[key] === "string" ? args[key] : "");
  const line = (label, value) => `${label}${words.sep}${value}`;
  const heading = (label) => `${label}${words.sep.trimEnd()}`;
  switch (toolName) {
    case "write":
      return [line(words.write, text("path")), heading(words.preview), clipped(text("content"), words)].join("\n");
    case "edit": {
      const edits = Array.isArray(args.edits) ? args.edits
        : typeof args.oldText === "string" ? [{ oldText: args.oldText, newText: args.newText }] : [];
      const first = edits[0] ?? {};
      const out = [line(words.edit, text("path"))];
      if (edits.length > 0) {
        out.push(heading(words.replace), clipped(first.oldText ?? "", words, PREVIEW_CHARS / 2));
        out.push(heading(words.with), clipped(first.newText ?? "", words, PREVIEW_CHARS / 2));
      }
      if (edits.length > 1) out.push(words.edits(edits.length));
      return out.join("\n");
    }
    case "bash":
      return [heading(words.bash), clipped(text("command"), words)].join("\n");
    case "read":
      return line(words.read, text("path"));
    case "ls":
      return line(words.ls, text("path") || ".");
    case "grep":
    case "find": {
      const out = [line(words[toolName], text("pattern"))];
      if (text("path")) out.push(line(words.inFolder, text("path")));
      return out.join("\n");
    }
    default:
      break;
  }
  if (text("query")) return line(words.search, text("query"));
  if (text("url")) return line(words.url, text("url"));
  return Object.entries(args).map(([name, value]) => argumentLine(name, value, words)).join("\n");
}

// --- the host ----------------------------------------------------------------

class AgentHost {
  constructor(pi, config) {
    this.pi = pi;
    this.config = config;
    this.pendingUi = new Map();
    this.approvedCalls = new Set();
    this.hostTools = new Map();
    this.oauthSnapshots = new Map();
    this.trusted = false;
    this.knownEntries = 0;
    this.runActive = false;
    this.settleWatch = null;
    this.queue = Promise.resolve();
    // Where a cold start's time goes, in ms since the process began (one
    // stderr line once started): Node's own start, the package's import
    // (made just before this host), the control socket's reads, the session.
    this.started = {
      timeOrigin: performance.timeOrigin,
      nodeReady: performance.nodeTiming.bootstrapComplete,
      packageLoaded: performance.now(),
    };
  }

  control(method, params) {
    return controlRequest(this.config.endpoint, this.config.token, method, params);
  }

  async start() {
    const { pi, config } = this;
    mkdirSync(config.dataDir, { recursive: true });
    this.authStorage = pi.AuthStorage.inMemory();
    this.modelRegistry = pi.ModelRegistry.inMemory(this.authStorage);
    this.registerProviders();
    await this.readCredentials(Object.entries(config.accountMap));
    await this.loadHostTools();
    this.started.controlRead = performance.now();

    const sessionManager = config.sessionPath
      ? pi.SessionManager.open(config.sessionPath, undefined, config.cwd)
      : pi.SessionManager.create(config.cwd);
    this.runtime = await pi.createAgentSessionRuntime((options) => this.createRuntime(options), {
      cwd: config.cwd,
      agentDir: config.dataDir,
      sessionManager,
    });
    await this.bindSession();
    this.started.sessionOpened = performance.now();
    log(`started: ${JSON.stringify(this.started)}`);
    this.readCommands();
    this.askProjectTrust();
    this.collectWhenIdle();
  }

  registerProviders() {
    const entries = Object.entries(this.config.providerConfigs);
    if (this.config.managedConfig) {
      entries.push([MANAGED_PROVIDER, { ...this.config.managedConfig, api: "openai-completions" }]);
    }
    for (const [name, entry] of entries) {
      const { headers, ...rest } = entry;
      this.modelRegistry.registerProvider(name, { ...rest, apiKey: KEY_PLACEHOLDER });
      // Header values on the model itself are sent as they are; the
      // provider's own headers would be resolved as commands or variables.
      if (headers && typeof headers === "object") {
        for (const model of this.modelRegistry.getAll()) {
          if (model.provider === name) model.headers = { ...headers };
        }
      }
    }
  }

  async readCredentials(routes) {
    for (const [providerId, accountId] of routes) {
      const { credential } = await this.control("credential.read", { providerId, accountId });
      this.applyCredential(providerId, credential);
    }
  }

  applyCredential(providerId, credential) {
    if (!credential || typeof credential !== "object") {
      this.authStorage.removeRuntimeApiKey(providerId);
      return;
    }
    if (credential.env && typeof credential.env === "object") {
      for (const [name, value] of Object.entries(credential.env)) {
        if (typeof value === "string") process.env[name] = value;
      }
    }
    if (credential.type === "oauth") {
      const { type, env, ...tokens } = credential;
      this.authStorage.set(providerId, { type: "oauth", ...tokens });
      this.oauthSnapshots.set(providerId, JSON.stringify(this.authStorage.get(providerId)));
    } else if (typeof credential.key === "string" && credential.key !== "") {
      this.authStorage.setRuntimeApiKey(providerId, credential.key);
    }
  }

  // A token the library refreshed goes back to the host under a lease.
  async writeBackRefreshedTokens() {
    for (const [providerId, before] of this.oauthSnapshots) {
      const now = JSON.stringify(this.authStorage.get(providerId));
      if (now === before) continue;
      const accountId = this.config.accountMap[providerId];
      const connection = await ControlConnection.open(this.config.endpoint, this.config.token);
      try {
        const { leaseId } = await connection.request("credential.modify.begin", { providerId, accountId });
        await connection.request("credential.modify.commit", {
          providerId, accountId, leaseId, changed: true, credential: JSON.parse(now),
        });
        this.oauthSnapshots.set(providerId, now);
      } catch (error) {
        log(`writing back the refreshed credential of ${providerId} failed: ${error.message}`);
      } finally {
        connection.close();
      }
    }
  }

  async loadHostTools() {
    const { tools } = await this.control("tool.list", undefined);
    for (const descriptor of tools ?? []) {
      if (descriptor.availability === "available") this.hostTools.set(descriptor.name, descriptor);
    }
  }

  hostToolDefinitions() {
    return [...this.hostTools.values()].map((descriptor) => ({
      name: descriptor.name,
      label: descriptor.name,
      description: descriptor.description,
      promptSnippet: descriptor.promptSnippet,
      promptGuidelines: descriptor.promptGuidelines,
      parameters: descriptor.inputSchema ?? { type: "object" },
      execute: (callId, args, signal) => this.callHostTool(descriptor, callId, args, signal),
    }));
  }

  async callHostTool(descriptor, callId, args, signal) {
    const onAbort = () => {
      this.control("tool.cancel", { callId }).catch((error) => log(`tool.cancel failed: ${error.message}`));
    };
    signal?.addEventListener("abort", onAbort, { once: true });
    try {
      const answer = await this.control("tool.call", {
        name: descriptor.name,
        callId,
        capabilityId: descriptor.capabilityId,
        schemaHash: descriptor.schemaHash,
        approvalGranted: this.approvedCalls.has(callId),
        arguments: args ?? null,
      });
      const result = answer?.result ?? {};
      const content = Array.isArray(result.content) ? result.content : [];
      if (result.isError) {
        throw new Error(content.filter((block) => block.type === "text").map((block) => block.text).join("\n") ||
          "host tool failed");
      }
      const approval = result.details?.output?._orvaneHostApproval;
      if (approval && typeof approval === "object") return await this.continueHostApproval(approval, signal);
      return { content, details: result.details ?? {} };
    } finally {
      signal?.removeEventListener("abort", onAbort);
      this.approvedCalls.delete(callId);
    }
  }

  // A tool that asks for the user's confirmation of what it prepared: the
  // user sees the block's redacted text and what will run, and the tool is
  // called once more on a call of its own, approved only by that answer (the
  // back end checks the grant for this block), or with "discard" after a
  // refusal.
  async continueHostApproval(approval, signal) {
    const followup = [...this.hostTools.values()].find(
      (descriptor) => descriptor.capabilityId === approval.followupCapabilityId);
    const args = approval.arguments && typeof approval.arguments === "object" ? approval.arguments : {};
    if (!followup) throw new Error("the tool to continue with is not available");
    const callId = `host-approval-${randomUUID()}`;
    const text = [approval.summary, approval.displayTarget].filter((part) => typeof part === "string" && part);
    const request = {
      method: "confirm",
      title: String(approval.title ?? ""),
      message: [...text, ...launchLines(approval.launches)].join("\n"),
      callId,
      toolName: followup.name,
      capabilityId: followup.capabilityId,
      schemaHash: followup.schemaHash,
    };
    // The back end binds the user's yes to this block only.
    if (typeof approval.contextId === "string") request.contextId = approval.contextId;
    const answer = await this.askUser(request, signal);
    const approved = answer?.confirmed === true && answer?.cancelled !== true;
    if (approved) this.approvedCalls.add(callId);
    return this.callHostTool(followup, callId, approved ? args : { ...args, discard: true }, signal);
  }

  // The one approval gate for every tool call, the library's and the host's.
  async approveToolCall(event) {
    const descriptor = this.hostTools.get(event.toolName);
    const policy = descriptor ?? { requiresApproval: false, actionClass: libraryToolClass(event.toolName) };
    if (!needsApproval(this.config.permissionMode, policy)) {
      if (descriptor) this.approvedCalls.add(event.toolCallId);
      return undefined;
    }
    const request = {
      method: "confirm",
      title: this.config.locale === "en-US" ? `Allow ${event.toolName}?` : `允许运行 ${event.toolName}？`,
      message: describeToolCall(event.toolName, event.input, this.config.locale),
      callId: event.toolCallId,
      toolName: event.toolName,
    };
    // What the page names the tool by, and the file it will touch.
    const target = toolTarget(event.toolName, event.input, this.config.cwd);
    if (target) request.targetPath = target;
    if (descriptor?.source?.startsWith("mcp:")) request.toolServer = descriptor.source.slice("mcp:".length);
    if (descriptor) Object.assign(request, { capabilityId: descriptor.capabilityId, schemaHash: descriptor.schemaHash });
    const answer = await this.askUser(request);
    const approved = answer?.confirmed === true && answer?.cancelled !== true;
    if (descriptor) {
      await this.control("tool.approvalDecision", {
        name: descriptor.name,
        callId: event.toolCallId,
        capabilityId: descriptor.capabilityId,
        schemaHash: descriptor.schemaHash,
        approved,
      }).catch((error) => log(`tool.approvalDecision failed: ${error.message}`));
      if (approved) this.approvedCalls.add(event.toolCallId);
    }
    return approved ? undefined : { block: true, reason: "The user declined this tool call." };
  }

  askUser(request, signal) {
    const id = randomUUID();
    return new Promise((resolveAnswer) => {
      const finish = (answer) => {
        this.pendingUi.delete(id);
        resolveAnswer(answer);
      };
      if (signal?.aborted) return finish(undefined);
      signal?.addEventListener("abort", () => finish(undefined), { once: true });
      this.pendingUi.set(id, finish);
      writeFrame({ type: "extension_ui_request", id, ...request });
    });
  }

  uiContext() {
    const tell = (request) => writeFrame({ type: "extension_ui_request", id: randomUUID(), ...request });
    const valueOf = (answer) => (answer?.cancelled ? undefined : answer?.value);
    return {
      select: async (title, options, opts) =>
        valueOf(await this.askUser({ method: "select", title, options, timeout: opts?.timeout }, opts?.signal)),
      confirm: async (title, message, opts) =>
        (await this.askUser({ method: "confirm", title, message, timeout: opts?.timeout }, opts?.signal))?.confirmed === true,
      input: async (title, placeholder, opts) =>
        valueOf(await this.askUser({ method: "input", title, placeholder, timeout: opts?.timeout }, opts?.signal)),
      editor: async (title, prefill) => valueOf(await this.askUser({ method: "editor", title, prefill })),
      notify: (message, notifyType) => tell({ method: "notify", message, notifyType: notifyType ?? "info" }),
      setStatus: (statusKey, statusText) => tell({ method: "setStatus", statusKey, statusText }),
      setWidget: (widgetKey, content, options) => {
        if (content === undefined || Array.isArray(content)) {
          tell({ method: "setWidget", widgetKey, widgetLines: content, widgetPlacement: options?.placement ?? "aboveEditor" });
        }
      },
      setTitle: (title) => tell({ method: "setTitle", title }),
      setEditorText: (text) => tell({ method: "set_editor_text", text }),
      pasteToEditor: (text) => tell({ method: "set_editor_text", text }),
      getEditorText: () => "",
      onTerminalInput: () => () => {},
      setWorkingMessage: () => {},
      setWorkingVisible: () => {},
      setWorkingIndicator: () => {},
      setHiddenThinkingLabel: () => {},
      setFooter: () => {},
      setHeader: () => {},
      custom: async () => undefined,
      addAutocompleteProvider: () => {},
      setEditorComponent: () => {},
      getEditorComponent: () => undefined,
      theme: undefined,
      getAllThemes: () => [],
      getTheme: () => undefined,
      setTheme: () => ({ success: false, error: "themes are not available in the desktop host" }),
      getToolsExpanded: () => false,
      setToolsExpanded: () => {},
    };
  }

  // --- runtime and resources ---------------------------------------------------

  async createRuntime({ cwd, agentDir, sessionManager, sessionStartEvent }) {
    const { pi, config } = this;
    const settingsManager = pi.SettingsManager.fromStorage(new GatedSettingsStorage(cwd, agentDir, () => this.trusted));
    const localeLine = config.locale === "en-US"
      ? "Always answer the user in English."
      : "Always answer the user in Simplified Chinese (zh-CN).";
    const resourceLoader = new pi.DefaultResourceLoader({
      cwd,
      agentDir,
      settingsManager,
      additionalExtensionPaths: config.extensionPaths,
      additionalSkillPaths: config.skillPaths,
      additionalPromptTemplatePaths: config.promptPaths,
      additionalThemePaths: config.themePaths,
      extensionFactories: [(api) => api.on("tool_call", (event) => this.approveToolCall(event))],
      appendSystemPromptOverride: (base) => [...base, localeLine],
    });
    this.gateResources(resourceLoader);
    await resourceLoader.reload();
    const services = {
      cwd,
      agentDir,
      authStorage: this.authStorage,
      settingsManager,
      modelRegistry: this.modelRegistry,
      resourceLoader,
      diagnostics: [],
    };
    const created = await pi.createAgentSessionFromServices({
      services,
      sessionManager,
      sessionStartEvent,
      model: this.initialModel(),
      customTools: this.hostToolDefinitions(),
    });
    return { ...created, services, diagnostics: services.diagnostics };
  }

  initialModel() {
    const managed = this.config.managedConfig?.models?.[0];
    if (managed) return this.modelRegistry.find(MANAGED_PROVIDER, managed.id);
    for (const [name, entry] of Object.entries(this.config.providerConfigs)) {
      const model = entry?.models?.[0] && this.modelRegistry.find(name, entry.models[0].id);
      if (model) return model;
    }
    return undefined;
  }

  // The library discovers resources itself; what it found is filtered before
  // anything loads: never the user's own ~/.agents folder, and the project's
  // resources only once the folder is trusted.
  gateResources(loader) {
    const manager = loader.packageManager;
    const resolveAll = manager.resolve.bind(manager);
    const userAgents = join(process.env.HOME || homedir(), ".agents") + sep;
    const keep = (resource) =>
      !resource.path.startsWith(userAgents) && (this.trusted || resource.metadata?.scope !== "project");
    manager.resolve = async (...args) => {
      const found = await resolveAll(...args);
      const gated = {};
      for (const [kind, resources] of Object.entries(found)) {
        gated[kind] = Array.isArray(resources) ? resources.filter(keep) : resources;
      }
      return gated;
    };
  }

  async askProjectTrust() {
    const projectDir = join(this.config.cwd, ".pi");
    if (!existsSync(projectDir)) return;
    try {
      const english = this.config.locale === "en-US";
      const answer = await this.control("project_trust.ui", {
        cwd: this.config.cwd,
        uiMethod: "confirm",
        title: english ? "Trust this project?" : "信任此项目？",
        message: english
          ? `Load the agent resources of ${projectDir}? They may run code.`
          : `是否加载 ${projectDir} 中的智能体资源？其中可能包含可执行代码。`,
      });
      if (answer?.confirmed !== true || answer?.cancelled === true) return;
      this.trusted = true;
      await this.reloadWhenIdle();
    } catch (error) {
      log(`project trust was not granted: ${error.message}`);
    }
  }

  async reloadWhenIdle() {
    while (this.session.isStreaming) await new Promise((done) => setTimeout(done, 100));
    await this.session.reload();
  }

  // --- session binding, events and entries ------------------------------------

  async bindSession() {
    this.unsubscribe?.();
    this.session = this.runtime.session;
    this.knownEntries = this.session.sessionManager.getEntries().length;
    this.unsubscribe = this.session.subscribe((event) => this.forwardEvent(event));
    await this.session.bindExtensions({
      uiContext: this.uiContext(),
      onError: (error) => writeFrame({ type: "extension_error", ...error }),
    });
  }

  syncEntries() {
    const entries = this.session.sessionManager.getEntries();
    for (; this.knownEntries < entries.length; this.knownEntries++) {
      writeFrame({ type: "entry_appended", entry: withoutImages(entries[this.knownEntries]) });
    }
  }

  forwardEvent(event) {
    if (event.type !== "message_update") this.syncEntries();
    writeFrame(withoutImages(event));
    if (event.type === "agent_start") this.runActive = true;
    if (["agent_end", "compaction_end", "auto_retry_end"].includes(event.type)) this.watchSettle();
    if (event.type === "agent_end") keepCompiledCode();
  }

  quiet() {
    const s = this.session;
    return !s.isStreaming && !s.isCompacting && !s.isRetrying && s.pendingMessageCount === 0;
  }

  // "agent_settled" once a run is over and nothing is queued, retrying or
  // compacting; the library finishes its own follow-up work just after
  // "agent_end", so the state is looked at until it stays quiet.
  watchSettle() {
    if (this.settleWatch) return;
    this.settleWatch = (async () => {
      let quietLooks = 0;
      while (quietLooks < 2) {
        await new Promise((done) => setTimeout(done, 25));
        quietLooks = this.quiet() ? quietLooks + 1 : 0;
      }
      this.settleWatch = null;
      if (!this.runActive) return;
      this.runActive = false;
      this.syncEntries();
      await this.writeBackRefreshedTokens();
      writeFrame({ type: "agent_settled" });
      this.collectWhenIdle();
    })();
  }

  // An idle agent gives back what its last run (or its start) left in the
  // heap: one full collection once it has stayed idle for a moment.
  collectWhenIdle() {
    if (!collectGarbage) return;
    clearTimeout(this.idleCollection);
    this.idleCollection = setTimeout(() => {
      if (!this.runActive) collectGarbage();
    }, IDLE_COLLECTION_MS);
    this.idleCollection.unref();
  }

  // --- commands -----------------------------------------------------------------

  readCommands() {
    let buffer = Buffer.alloc(0);
    process.stdin.on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      let newline;
      while ((newline = buffer.indexOf(10)) !== -1) {
        const line = buffer.subarray(0, newline).toString("utf8").replace(/\r$/, "");
        buffer = buffer.subarray(newline + 1);
        if (line.trim() !== "") this.handleLine(line);
      }
    });
    process.stdin.on("end", () => process.exit(0));
  }

  handleLine(line) {
    let command;
    try {
      command = JSON.parse(line);
    } catch (error) {
      writeFrame({ type: "response", command: "parse", success: false, error: `Failed to parse command: ${error.message}` });
      return;
    }
    const respond = (result) => writeFrame({ type: "response", id: command.id, command: command.type, ...result });
    const handler = this.commands[command?.type];
    if (!handler) {
      respond({ success: false, error: `Unknown command: ${command?.type}` });
      return;
    }
    // Commands run in arrival order; the ones that must reach a busy agent
    // (an abort, an answer to a question it is waiting on) go past the queue.
    const waitFor = IMMEDIATE_COMMANDS.has(command.type) ? Promise.resolve() : this.queue;
    const done = waitFor
      .then(() => handler.call(this, command, respond))
      .then((data) => {
        if (data !== HANDLED) {
          this.syncEntries();
          respond(data === undefined ? { success: true } : { success: true, data });
        }
      })
      .catch((error) => respond({ success: false, error: error?.message ?? String(error) }));
    if (!IMMEDIATE_COMMANDS.has(command.type)) this.queue = done;
  }

  async replaced(result) {
    if (!result.cancelled) await this.bindSession();
    return result;
  }

  commands = {
    get_state() {
      const s = this.session;
      return {
        sessionId: s.sessionId,
        sessionFile: s.sessionFile ?? null,
        isStreaming: s.isStreaming,
        isCompacting: s.isCompacting,
        thinkingLevel: s.thinkingLevel,
        sessionName: s.sessionName ?? null,
        model: s.model ?? null,
        messageCount: s.messages.length,
        pendingMessageCount: s.pendingMessageCount,
      };
    },
    async prompt(command, respond) {
      await this.readCredentials(Object.entries(this.config.accountMap).filter(([id]) => id === MANAGED_PROVIDER));
      let answered = false;
      const answer = (result) => {
        if (answered) return;
        answered = true;
        respond(result);
      };
      const run = this.session.prompt(command.message, {
        images: command.images,
        streamingBehavior: command.streamingBehavior,
        preflightResult: (accepted) => answer(accepted ? { success: true } : { success: false, error: "prompt was not accepted" }),
      });
      run.catch((error) => {
        if (answered) log(`run failed: ${error?.message ?? error}`);
        answer({ success: false, error: error?.message ?? String(error) });
      });
      return HANDLED;
    },
    async steer(command) {
      await this.session.steer(command.message, command.images);
    },
    async follow_up(command) {
      await this.session.followUp(command.message, command.images);
    },
    async abort() {
      await this.session.abort();
    },
    async set_model(command) {
      const model = this.modelRegistry.find(command.provider, command.modelId);
      if (!model) throw new Error(`Model not found: ${command.provider}/${command.modelId}`);
      await this.session.setModel(model);
      return model;
    },
    set_thinking_level(command) {
      this.session.setThinkingLevel(command.level);
    },
    get_available_models() {
      return { models: this.modelRegistry.getAvailable() };
    },
    async compact(command) {
      return this.session.compact(command.customInstructions);
    },
    set_auto_retry(command) {
      this.session.setAutoRetryEnabled(command.enabled === true);
    },
    abort_retry() {
      this.session.abortRetry();
    },
    async new_session(command) {
      return this.replaced(await this.runtime.newSession({ parentSession: command.parentSession }));
    },
    async fork(command) {
      const result = await this.replaced(await this.runtime.fork(command.entryId));
      return { text: result.selectedText, cancelled: result.cancelled };
    },
    async clone(command) {
      const entryId = command.entryId ?? this.session.sessionManager.getLeafId();
      const result = await this.replaced(await this.runtime.fork(entryId, { position: "at" }));
      return { cancelled: result.cancelled };
    },
    async switch_session(command) {
      return this.replaced(await this.runtime.switchSession(command.sessionPath));
    },
    set_session_name(command) {
      this.session.setSessionName(command.name);
    },
    extension_ui_response(command) {
      const finish = this.pendingUi.get(command.id);
      if (!finish) throw new Error(`no extension UI request is pending under ${command.id}`);
      finish(command);
    },
    get_entries() {
      const manager = this.session.sessionManager;
      return { entries: withoutImages(manager.getEntries()), leafId: manager.getLeafId() };
    },
    get_tree() {
      const manager = this.session.sessionManager;
      return { tree: withoutImages(manager.getTree()), leafId: manager.getLeafId() };
    },
  };
}

// Written once, after the first run, so that it holds the modules a run
// loads too; an agent is stopped by a signal, which skips Node's own write
// at exit.
let compiledCodeKept = false;
function keepCompiledCode() {
  if (compiledCodeKept) return;
  compiledCodeKept = true;
  flushCompileCache();
}

const HANDLED = Symbol("handled");
const IMMEDIATE_COMMANDS = new Set(["abort", "abort_retry", "extension_ui_response", "get_state"]);

// Global settings live in the agent folder; the project's settings are read
// (and written) only once the project is trusted.
class GatedSettingsStorage {
  constructor(cwd, agentDir, trusted) {
    this.paths = { global: join(agentDir, "settings.json"), project: join(cwd, ".pi", "settings.json") };
    this.trusted = trusted;
  }

  withLock(scope, fn) {
    if (scope === "project" && !this.trusted()) {
      fn(undefined);
      return;
    }
    const path = this.paths[scope];
    const next = fn(existsSync(path) ? readFileSync(path, "utf8") : undefined);
    if (next === undefined) return;
    mkdirSync(dirname(path), { recursive: true });
    const partial = `${path}.${process.pid}.partial`;
    writeFileSync(partial, next);
    renameSync(partial, path);
  }
}

async function main() {
  if (process.argv.includes("--doctor")) return doctor();
  const config = readConfig();
  configureLibrary(config.dataDir);
  useCompileCache(config.dataDir);
  const pi = await import("@mariozechner/pi-coding-agent");
  await new AgentHost(pi, config).start();
}

main().catch((error) => {
  log(`agent host failed to start: ${error?.stack ?? error}`);
  process.exit(1);
});
