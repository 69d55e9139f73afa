// A scripted stand-in agent for run tests: it speaks the agent's JSON lines
// (answers with "type":"response", events as their own lines) and plays the
// run the prompt's first word names. After answering any command but
// get_state it reports the line it got as {"type":"command_seen","line":...}.
//   reply      the agent streams "Hel", "lo" and settles (the default)
//   plan       like reply, but a plan is being carried out when it settles
//   hang       starts and then waits
//   burst      starts, sends 1500 deltas and 600 tool events, then settles
//   dialog     asks a confirm (id "d1", with a tool call) and sets editor text
//   exit-mid   starts, then exits
//   exit-now   exits without answering the prompt
//   no-answer  never answers the prompt
//   reject     answers the prompt with success false
//   refuse     like hang, and from now on refuses every command but prompt and abort
//   ignore-abort  like hang, and the next abort is never answered
//   tail       starts a reply; after the abort it ends, and a moment later the
//              rest of the reply and an entry "e-tail" come, as a backlog would
// set_thinking_level "max" is always refused.
import { createInterface } from "node:readline";

let refuseCommands = false;
let ignoreAbort = false;
let tailAfterAbort = false;
const out = (value) => process.stdout.write(JSON.stringify(value) + "\n");
const respond = (id, command, success = true) => out({ type: "response", id, command, success });

const assistant = (text, extra = {}) => ({
  role: "assistant", content: [{ type: "text", text }], stopReason: "stop",
  usage: { input: 10, output: 5 }, ...extra,
});

function reply(planning) {
  out({ type: "agent_start" });
  out({ type: "turn_start", turnIndex: 0 });
  out({ type: "message_start", message: { role: "user", content: "hi" } });
  out({ type: "entry_appended", entry: { id: "e-user", message: { role: "user" } } });
  out({ type: "message_start", message: { role: "assistant", content: [] } });
  for (const delta of ["Hel", "lo"])
    out({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta } });
  out({ type: "message_end", message: assistant("Hello") });
  out({ type: "entry_appended", entry: { id: "e-assistant", message: { role: "assistant" } } });
  if (planning)
    out({ type: "entry_appended", entry: { id: "e-plan", customType: "orvane-plan-event", data: {
      version: 1, planId: "p", goal: "g", source: "model", phase: "executing", steps: [] } } });
  out({ type: "turn_end", turnIndex: 0 });
  out({ type: "agent_end", messages: [{ role: "user", content: "hi" }, assistant("Hello")] });
  out({ type: "agent_settled" });
}

function burst() {
  out({ type: "agent_start" });
  for (let i = 0; i < 1500; i++)
    out({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "x" } });
  for (let i = 0; i < 300; i++) {
    out({ type: "tool_execution_start", toolCallId: `t${i}`, toolName: "bash" });
    out({ type: "tool_execution_end", toolCallId: `t${i}`, toolName: "bash" });
  }
  out({ type: "message_end", message: assistant("done") });
  out({ type: "agent_end", messages: [assistant("done")] });
  out({ type: "agent_settled" });
}

function play(word) {
  switch (word) {
    case "plan": return reply(true);
    case "hang":
    case "ignore-abort":
    case "refuse":
      return out({ type: "agent_start" });
    case "burst": return burst();
    case "tail":
      tailAfterAbort = true;
      out({ type: "agent_start" });
      out({ type: "message_start", message: { role: "assistant", content: [] } });
      return out({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "Hel" } });
    case "dialog":
      out({ type: "extension_ui_request", id: "d1", method: "confirm", title: "Run it?", message: "m",
            callId: "call-1", capabilityId: "cap-1", schemaHash: "hash-1" });
      out({ type: "extension_ui_request", id: "e1", method: "set_editor_text", text: "draft" });
      return;
    case "exit-mid":
      out({ type: "agent_start" });
      return setTimeout(() => process.exit(0), 100);
    default: return reply(false);
  }
}

const lines = createInterface({ input: process.stdin });
lines.on("line", (line) => {
  const command = JSON.parse(line);
  const { id, type } = command;
  if (type === "get_state") {
    out({ type: "response", id, command: "get_state", success: true,
          data: { sessionId: "standin-session", sessionFile: "/tmp/standin.jsonl", isStreaming: false } });
    return;
  }
  if (type === "prompt") {
    const word = String(command.message).split(/\s/)[0];
    if (word === "exit-now") process.exit(0);
    if (word === "no-answer") return;
    if (word === "refuse") refuseCommands = true;
    if (word === "ignore-abort") ignoreAbort = true;
    respond(id, "prompt", word !== "reject");
    out({ type: "command_seen", line: command });
    if (word !== "reject") play(word);
    return;
  }
  if (type === "abort") {
    if (ignoreAbort) return;
    respond(id, "abort");
    out({ type: "agent_end", messages: [] });
    if (tailAfterAbort) {
      tailAfterAbort = false;
      setTimeout(() => {
        out({ type: "message_update", assistantMessageEvent: { type: "text_delta", delta: "lo" } });
        out({ type: "message_end", message: assistant("Hello", { stopReason: "aborted" }) });
        out({ type: "entry_appended", entry: { id: "e-tail", message: { role: "assistant" } } });
      }, 300);
    }
    return;
  }
  const refused = refuseCommands || (type === "set_thinking_level" && command.level === "max");
  respond(id, type, !refused);
  out({ type: "command_seen", line: command });
});
