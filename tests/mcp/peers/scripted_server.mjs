// A scripted MCP stdio server for the client's tests. Usage:
//   node scripted_server.mjs MODE [ARG]
// Modes:
//   tools N | names A,B,...   serve tools (tools/call echoes the arguments as text)
//   line BYTES                 first write one JSON-RPC line of exactly BYTES bytes
//   silent                     read input, never answer
//   silent-list                answer initialize only
//   stubborn                   like tools 1, but ignore end of input and SIGTERM
//   orphan FILE                like tools 1; at end of input leave a grandchild that
//                              notes SIGTERM in FILE and ignores it, then exit
//   stderr TEXT                write TEXT to standard error and exit 1
//   flood BYTES COUNT          after initialize write COUNT notifications of BYTES bytes
// Env GRANDCHILD_PID_FILE: also start a grandchild (pid written there) that sleeps.
// Env PAGE_SIZE: list the tools in pages of that many, with nextCursor.
// Env CANCEL_LOG: append the params of every notifications/cancelled there.
import { spawn } from "node:child_process";
import { writeFileSync, appendFileSync } from "node:fs";
import { createInterface } from "node:readline";

const [mode, arg, arg2] = process.argv.slice(2);
const send = (m) => process.stdout.write(JSON.stringify(m) + "\n");

function sleeper(extra = "", stdio = "ignore") {
  return spawn(process.execPath, ["-e", `${extra}; setInterval(() => {}, 1000)`], { stdio });
}
if (process.env.GRANDCHILD_PID_FILE) writeFileSync(process.env.GRANDCHILD_PID_FILE, String(sleeper().pid));

if (mode === "stderr") {
  process.stderr.write(arg + "\n", () => process.exit(1));
} else {
  if (mode === "line") {
    const n = Number(arg);
    const head = '{"jsonrpc":"2.0","method":"notifications/message","params":{"pad":"';
    const tail = '"}}';
    process.stdout.write(head + "x".repeat(n - head.length - tail.length) + tail + "\n");
  }
  if (mode === "stubborn") {
    process.on("SIGTERM", () => {});
    setInterval(() => {}, 1000);
  }
  let tools = [];
  if (mode === "tools") tools = Array.from({ length: Number(arg) }, (_, i) => ({ name: `tool_${i}` }));
  else if (mode === "names") tools = arg.split(",").map((name) => ({ name }));
  else tools = [{ name: "echo", annotations: { readOnlyHint: true } }];
  tools = tools.map((t) => ({ description: `the ${t.name} tool`, inputSchema: { type: "object" }, ...t }));

  const rl = createInterface({ input: process.stdin });
  rl.on("line", (line) => {
    if (mode === "silent" || !line.trim()) return;
    const m = JSON.parse(line);
    if (m.method === "initialize") {
      send({ jsonrpc: "2.0", id: m.id, result: { protocolVersion: "2025-11-25", capabilities: { tools: {} },
        serverInfo: { name: "scripted", version: "1.2.3" } } });
    } else if (m.method === "notifications/initialized" && mode === "flood") {
      const head = '{"jsonrpc":"2.0","method":"notifications/message","params":{"pad":"';
      const body = head + "x".repeat(Number(arg) - head.length - 3) + '"}}' + "\n";
      let left = Number(arg2);
      const pump = () => { while (left > 0) { left--; if (!process.stdout.write(body)) return process.stdout.once("drain", pump); } };
      pump();
    } else if (m.method === "tools/list" && mode !== "silent-list") {
      const size = Number(process.env.PAGE_SIZE || tools.length || 1);
      const start = Number(m.params?.cursor ?? 0);
      const next = start + size < tools.length ? { nextCursor: String(start + size) } : {};
      send({ jsonrpc: "2.0", id: m.id, result: { tools: tools.slice(start, start + size), ...next } });
    } else if (m.method === "tools/call") {
      if (m.params.name === "never") return;
      send({ jsonrpc: "2.0", id: m.id, result: { content: [{ type: "text", text: JSON.stringify(m.params.arguments ?? null) }] } });
    } else if (m.method === "notifications/cancelled" && process.env.CANCEL_LOG) {
      appendFileSync(process.env.CANCEL_LOG, JSON.stringify(m.params) + "\n");
    }
  });
  rl.on("close", () => {
    if (mode === "stubborn") return;
    if (mode === "orphan") {
      // Exit once the grandchild has its SIGTERM handler in place.
      const note = `require("fs").appendFileSync(${JSON.stringify(arg)}, "TERM\\n")`;
      const orphan = sleeper(`process.on("SIGTERM", () => ${note}); process.stdout.write("ready")`,
                             ["ignore", "pipe", "ignore"]);
      orphan.stdout.once("data", () => process.exit(0));
      return;
    }
    process.exit(0);
  });
}
