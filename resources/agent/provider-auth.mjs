// The one-shot provider sign-in helper: one operation per run ("catalog",
// "login", "check", "logout") on the Pi coding agent's own sign-in flows.
// Standard input: the request line {"action","authType","provider"}, then one
// answer line per prompt. Standard output: JSON frames only ("prompt",
// "notify", then exactly one "result" or "error"). The credential of the
// run's account (ORVANE_PROVIDER_ACCOUNT_MAP) is read, stored and deleted
// through the private control socket; nothing is kept on disk.
//
// Invariants:
// - Every prompt id begins "provider-auth:".
// - A key the user types goes only into "credential.modify.commit"; it is
//   never printed, never part of a frame and never in an error message.
import { randomUUID } from "node:crypto";
import { createInterface } from "node:readline";

import { ControlConnection, controlRequest } from "./control-client.mjs";

const writeStdout = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, encoding, callback) => process.stderr.write(chunk, encoding, callback);
const send = (frame) => writeStdout(`${JSON.stringify(frame)}\n`);

class HelperError extends Error {}

// --- standard input: the request, then answers ---------------------------------

const pendingAnswers = new Map();
let requestWaiter;
let inputClosed = false;

const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => {
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (requestWaiter) {
    const resolve = requestWaiter;
    requestWaiter = undefined;
    resolve(message);
    return;
  }
  const waiting = message && typeof message.id === "string" ? pendingAnswers.get(message.id) : undefined;
  if (!waiting) return;
  pendingAnswers.delete(message.id);
  waiting(message);
});
input.on("close", () => {
  inputClosed = true;
  for (const waiting of pendingAnswers.values()) waiting({ cancelled: true });
  pendingAnswers.clear();
  requestWaiter?.(undefined);
});

function readRequest() {
  return new Promise((resolve) => {
    requestWaiter = resolve;
  });
}

// One question to the user; a dismissal ends the flow.
async function ask(prompt) {
  if (inputClosed) throw new HelperError("provider sign-in was cancelled");
  const id = `provider-auth:${randomUUID()}`;
  const answer = new Promise((resolve) => pendingAnswers.set(id, resolve));
  send({ type: "prompt", id, prompt });
  const reply = await answer;
  if (reply.cancelled === true || typeof reply.value !== "string") {
    throw new HelperError("provider sign-in was cancelled");
  }
  return reply.value;
}

const notify = (event) => send({ type: "notify", event });

// --- the library ---------------------------------------------------------------

async function loadLibrary() {
  process.env.PI_OFFLINE = "1";
  process.env.PI_SKIP_VERSION_CHECK = "1";
  process.env.PI_TELEMETRY = "0";
  const [agent, ai] = await Promise.all([import("@mariozechner/pi-coding-agent"), import("@mariozechner/pi-ai")]);
  return { AuthStorage: agent.AuthStorage, getProviders: ai.getProviders, getModels: ai.getModels };
}

function modelIds(lib, provider) {
  try {
    return lib.getModels(provider).map((model) => model.id);
  } catch {
    return [];
  }
}

function catalog(lib) {
  const oauth = new Map(lib.AuthStorage.inMemory().getOAuthProviders().map((p) => [p.id, p.name]));
  const providers = [...new Set([...lib.getProviders(), ...oauth.keys()])].sort();
  return providers.map((providerId) => {
    const methods = [{ authType: "api_key", label: "API key", interactive: true }];
    if (oauth.has(providerId)) {
      methods.push({ authType: "oauth", label: `Sign in with ${oauth.get(providerId)}`, interactive: true });
    }
    return { providerId, displayName: oauth.get(providerId) ?? providerId, authMethods: methods, modelIds: modelIds(lib, providerId) };
  });
}

// --- the account's credential over the control socket --------------------------

function accountRoute(provider) {
  const map = JSON.parse(process.env.ORVANE_PROVIDER_ACCOUNT_MAP || "{}");
  const accountId = typeof provider === "string" ? map[provider] : undefined;
  if (typeof accountId !== "string" || accountId === "") throw new HelperError("provider sign-in needs an account");
  return { providerId: provider, accountId };
}

const control = () => ({ endpoint: process.env.ORVANE_AGENT_CONTROL_ENDPOINT, token: process.env.ORVANE_AGENT_CONTROL_TOKEN });

async function storeCredential(route, credential) {
  const { endpoint, token } = control();
  const connection = await ControlConnection.open(endpoint, token);
  try {
    const { leaseId } = await connection.request("credential.modify.begin", route);
    try {
      await connection.request("credential.modify.commit", { ...route, leaseId, changed: true, credential });
    } catch (error) {
      await connection.request("credential.modify.abort", { ...route, leaseId }).catch(() => {});
      throw error;
    }
  } finally {
    connection.close();
  }
}

function isUsable(credential) {
  if (!credential || typeof credential !== "object") return false;
  if (credential.type === "oauth") return typeof credential.access === "string" && credential.access !== "";
  if (credential.type !== "api_key") return false;
  if (typeof credential.key === "string" && credential.key !== "") return true;
  return credential.env !== null && typeof credential.env === "object" && Object.keys(credential.env).length > 0;
}

function status(route, credential) {
  const authenticated = isUsable(credential);
  return {
    providerId: route.providerId,
    accountId: route.accountId,
    authenticated,
    authType: authenticated ? credential.type : null,
    source: authenticated ? "stored" : null,
  };
}

async function login(lib, route, authType) {
  let credential;
  if (authType === "api_key") {
    const key = await ask({ type: "password", message: `API key for ${route.providerId}`, placeholder: "API key" });
    if (key.trim() === "") throw new HelperError("the API key is empty");
    credential = { type: "api_key", key: key.trim() };
  } else if (authType === "oauth") {
    const storage = lib.AuthStorage.inMemory();
    await storage.login(route.providerId, {
      onAuth: (info) => notify({ type: "auth_url", url: info.url, instructions: info.instructions }),
      onPrompt: (prompt) => ask({ type: "text", message: prompt.message, placeholder: prompt.placeholder }),
      onProgress: (message) => notify({ type: "progress", message }),
      onManualCodeInput: () => ask({ type: "text", message: "Paste the authorization code" }),
      onSelect: (prompt) => ask({ type: "select", message: prompt.message, options: prompt.options }),
    });
    credential = storage.get(route.providerId);
  } else {
    throw new HelperError("unsupported auth type");
  }
  if (!isUsable(credential)) throw new HelperError("the provider returned no credential");
  await storeCredential(route, credential);
  return status(route, credential);
}

async function main() {
  const request = await readRequest();
  if (!request || typeof request !== "object") throw new HelperError("the request line is missing");
  const lib = await loadLibrary();
  const { endpoint, token } = control();
  switch (request.action) {
    case "catalog":
      return catalog(lib);
    case "login":
      return login(lib, accountRoute(request.provider), request.authType);
    case "check": {
      const route = accountRoute(request.provider);
      const { credential } = await controlRequest(endpoint, token, "credential.read", route);
      return status(route, credential);
    }
    case "logout": {
      const route = accountRoute(request.provider);
      await controlRequest(endpoint, token, "credential.delete", route);
      return status(route, null);
    }
    default:
      throw new HelperError("unsupported provider auth action");
  }
}

main().then(
  (result) => {
    send({ type: "result", result });
    process.exit(0);
  },
  (error) => {
    // Library errors may quote what was typed: only our own texts go out.
    const message = error instanceof HelperError || error?.code ? error.message : "Pi provider authentication failed";
    send({ type: "error", message });
    process.exit(1);
  },
);
