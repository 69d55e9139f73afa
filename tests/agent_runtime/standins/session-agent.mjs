// A stand-in agent for the binding and session tests: it speaks the agent's
// JSON lines and answers from a scenario the test writes, for the answers the
// real agent cannot be made to give. Everything lives in the agent data
// directory it is started with:
// - "standin-scenario.json", read again for every command:
//   "live" (members laid over the get_state answer), "entries" and "tree"
//   (the data of get_entries and get_tree), "models" (get_available_models),
//   "on" (command type -> {"success": bool, "state": members set, or removed
//   when null, in the session state before the answer, "delayMs": how long
//   the answer waits, "emit": frames sent after the answer}).
// - "standin-commands.jsonl": every command received, with the agent's pid.
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

const dir = process.env.ORVANE_AGENT_DATA_DIR;
const scenarioFile = path.join(dir, 'standin-scenario.json');
const logFile = path.join(dir, 'standin-commands.jsonl');

const scenario = () => {
  try {
    return JSON.parse(fs.readFileSync(scenarioFile, 'utf8'));
  } catch {
    return {};
  }
};
const send = (frame) => process.stdout.write(JSON.stringify(frame) + '\n');

const state = {
  sessionId: `standin-${process.pid}`,
  sessionFile: process.env.ORVANE_AGENT_SESSION_PATH ?? path.join(dir, `standin-${process.pid}.jsonl`),
  isStreaming: false,
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let command;
  try {
    command = JSON.parse(line);
  } catch {
    return;
  }
  fs.appendFileSync(logFile, JSON.stringify({ pid: process.pid, ...command }) + '\n');
  const current = scenario();
  const rule = (current.on ?? {})[command.type] ?? {};
  for (const [name, value] of Object.entries(rule.state ?? {})) {
    if (value === null) delete state[name];
    else state[name] = value;
  }
  const answer = { type: 'response', id: command.id, command: command.type, success: rule.success ?? true };
  switch (command.type) {
    case 'get_state':
      answer.data = { ...state, ...(current.live ?? {}) };
      break;
    case 'get_entries':
      answer.data = current.entries ?? { entries: [] };
      break;
    case 'get_tree':
      answer.data = current.tree ?? { tree: [] };
      break;
    case 'get_available_models':
      answer.data = { models: current.models ?? [] };
      break;
  }
  const reply = () => {
    send(answer);
    if (command.type === 'abort') send({ type: 'agent_end', messages: [] });
    for (const frame of rule.emit ?? []) send(frame);
  };
  if (rule.delayMs) setTimeout(reply, rule.delayMs);
  else reply();
});
