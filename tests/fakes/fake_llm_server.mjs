// A loopback OpenAI-style chat-completions provider as its own program, for
// tests that drive a real agent or a real back end from outside (browser
// tests). Usage: node fake_llm_server.mjs <script.json> <requests.jsonl>
//
// The script is a JSON object {"replies": [...], "repeatLast": bool}. Each
// POST to a path ending in "/chat/completions" takes the next reply (the last
// one again when the list is used up and "repeatLast" is true, else 500):
//   {"content": ["Hel", "lo"], "reasoning": ["think"], "usage": {...} | null,
//    "finishReason": "stop", "pauseMs": 0, "status": 200, "error": "text",
//    "toolCalls": [{"id": "call-1", "name": "tool", "arguments": {...}}]}
// A reply with "toolCalls" ends its content with those calls and the finish
// reason "tool_calls" (unless "finishReason" says otherwise).
// A reply with "status" other than 200 answers {"error": {"message": error}}
// with "retry-after-ms: 0": the client retries as often as it would, without
// its back-off of seconds between the tries.
// Streaming requests get SSE chunks (reasoning_content deltas, then content
// deltas, the finish chunk, a usage chunk when "usage" is given, "[DONE]");
// others one completion object. Every request is appended to the log as one
// JSON line {method, path, headers, body}. A request asking for a JSON
// object ("response_format" {"type": "json_object"}, as the back end's own
// model calls do, the reply composer's for one) never takes a chat reply: it
// is answered with the script's "jsonObject" (an object, sent as the
// message text), by default a composer's refusal. A POST to "/__script" with a
// script as its body replaces the script and starts again at its first
// reply (not logged), so one server can serve several tests in turn. A GET
// of a path ending in "/models" lists the script's "models" (model ids; by
// default "fake-model" and "fake-model-large"). The
// first stdout line is "listening <port>"; the program runs until killed.
import { createServer } from "node:http";
import { appendFileSync, readFileSync } from "node:fs";

const [scriptPath, logPath] = process.argv.slice(2);
if (!scriptPath || !logPath) {
  process.stderr.write("usage: fake_llm_server.mjs <script.json> <requests.jsonl>\n");
  process.exit(2);
}
let script = {};
let replies = [];
let next = 0;
function useScript(value) {
  script = value !== null && typeof value === "object" ? value : {};
  replies = Array.isArray(script.replies) ? script.replies : [];
  next = 0;
}
useScript(JSON.parse(readFileSync(scriptPath, "utf8")));

function takeReply() {
  if (next < replies.length) return replies[next++];
  if (script.repeatLast && replies.length > 0) return replies[replies.length - 1];
  return null;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function toolCalls(reply) {
  return (reply.toolCalls ?? []).map((call, i) => ({
    id: call.id ?? `call-${i + 1}`,
    type: "function",
    function: { name: call.name, arguments: typeof call.arguments === "string" ? call.arguments : JSON.stringify(call.arguments ?? {}) },
  }));
}

const finishReason = (reply) => reply.finishReason ?? (reply.toolCalls?.length ? "tool_calls" : "stop");

function chunk(model, delta, finishReason = null) {
  return { id: "fake-1", object: "chat.completion.chunk", created: 1, model,
           choices: [{ index: 0, delta, finish_reason: finishReason }] };
}

async function stream(res, model, reply) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
  const send = (payload) => res.write(`data: ${JSON.stringify(payload)}\n\n`);
  const pause = reply.pauseMs ?? 0;
  send(chunk(model, { role: "assistant", content: "" }));
  for (const piece of reply.reasoning ?? []) {
    if (pause) await sleep(pause);
    send(chunk(model, { reasoning_content: piece }));
  }
  for (const piece of reply.content ?? []) {
    if (pause) await sleep(pause);
    send(chunk(model, { content: piece }));
  }
  const calls = toolCalls(reply);
  if (calls.length > 0) {
    if (pause) await sleep(pause);
    send(chunk(model, { tool_calls: calls.map((call, index) => ({ index, ...call })) }));
  }
  send(chunk(model, {}, finishReason(reply)));
  if (reply.usage) send({ id: "fake-1", object: "chat.completion.chunk", created: 1, model, choices: [], usage: reply.usage });
  res.end("data: [DONE]\n\n");
}

function complete(res, model, reply) {
  const message = { role: "assistant", content: (reply.content ?? []).join("") };
  if (reply.reasoning) message.reasoning_content = reply.reasoning.join("");
  if (reply.toolCalls?.length) message.tool_calls = toolCalls(reply);
  const body = { id: "fake-1", object: "chat.completion", created: 1, model,
                 choices: [{ index: 0, message, finish_reason: finishReason(reply) }] };
  if (reply.usage) body.usage = reply.usage;
  res.writeHead(200, { "content-type": "application/json" });
  res.end(JSON.stringify(body));
}

const server = createServer((req, res) => {
  let raw = "";
  req.setEncoding("utf8");
  req.on("data", (part) => { raw += part; });
  req.on("end", async () => {
    let body = null;
    try { body = raw ? JSON.parse(raw) : null; } catch { body = raw; }
    if (req.method === "POST" && req.url === "/__script") {
      useScript(body);
      res.writeHead(204);
      res.end();
      return;
    }
    appendFileSync(logPath, JSON.stringify({ method: req.method, path: req.url, headers: req.headers, body }) + "\n");
    if (req.method === "GET" && req.url.split("?")[0].endsWith("/models")) {
      const ids = script.models ?? ["fake-model", "fake-model-large"];
      res.writeHead(200, { "content-type": "application/json" });
      res.end(JSON.stringify({ object: "list", data: ids.map((id) => ({ id, object: "model" })) }));
      return;
    }
    if (req.method !== "POST" || !req.url.split("?")[0].endsWith("/chat/completions")) {
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { message: "not found" } }));
      return;
    }
    if (body?.response_format?.type === "json_object") {
      const object = script.jsonObject ?? { eligible: false, title: "", summary: null, document: null };
      complete(res, body?.model ?? "fake-model", { content: [JSON.stringify(object)] });
      return;
    }
    const reply = takeReply();
    if (!reply || (reply.status ?? 200) !== 200) {
      res.writeHead(reply?.status ?? 500, { "content-type": "application/json", "retry-after-ms": "0" });
      res.end(JSON.stringify({ error: { message: reply?.error ?? "no scripted reply left" } }));
      return;
    }
    const model = body?.model ?? "fake-model";
    if (body?.stream) await stream(res, model, reply);
    else complete(res, model, reply);
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
