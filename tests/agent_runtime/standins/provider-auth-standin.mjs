// A stand-in for the provider sign-in helper. Its folder holds
// "behaviour.json": per action, the raw lines to print ("lines"), whether to
// wait for one answer line after them and record it ("awaitAnswer"), the
// lines to print after that ("after"), and whether to stay alive at the end
// ("sleep"), whether to stop reading its input ("stopReading"), lines to
// print once it gets SIGUSR2 ("later"), and control requests to make
// first ("probe": [method, params] pairs, through "control-client.mjs" copied
// beside it; each outcome recorded as "ok" or the error code). Every run is recorded in "seen.json": the request line, the
// account map it was given, whether the control variables were set, its pid,
// and the answers it read.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";

const here = new URL(".", import.meta.url).pathname;
const behaviour = JSON.parse(readFileSync(`${here}behaviour.json`, "utf8"));
const seenPath = `${here}seen.json`;
const seen = existsSync(seenPath) ? JSON.parse(readFileSync(seenPath, "utf8")) : { runs: [] };
const record = () => writeFileSync(seenPath, JSON.stringify(seen));

const lines = [];
let waiter;
const input = createInterface({ input: process.stdin });
input.on("line", (line) => {
  if (waiter) {
    const resolve = waiter;
    waiter = undefined;
    resolve(line);
  } else {
    lines.push(line);
  }
});
const nextLine = () => (lines.length > 0 ? Promise.resolve(lines.shift()) : new Promise((r) => (waiter = r)));

const print = (list) => {
  for (const line of list ?? []) process.stdout.write(`${line}\n`);
};
const request = JSON.parse(await nextLine());
const plan = behaviour[request.action] ?? { lines: [] };
// Listening before the run is recorded: a test signals as soon as it sees it.
if (plan.later) process.on("SIGUSR2", () => print(plan.later));
const run = {
  requestLine: JSON.stringify(request),
  accountMap: process.env.ORVANE_PROVIDER_ACCOUNT_MAP,
  controlSet: Boolean(process.env.ORVANE_AGENT_CONTROL_ENDPOINT && process.env.ORVANE_AGENT_CONTROL_TOKEN),
  pid: process.pid,
  answers: [],
};
seen.runs.push(run);
record();

if (plan.probe) {
  const { controlRequest } = await import(`${here}control-client.mjs`);
  const { ORVANE_AGENT_CONTROL_ENDPOINT: endpoint, ORVANE_AGENT_CONTROL_TOKEN: token } = process.env;
  run.probes = [];
  for (const [method, params] of plan.probe) {
    run.probes.push(await controlRequest(endpoint, token, method, params).then(() => "ok", (e) => e.code ?? e.message));
  }
  record();
}
print(plan.lines);
if (plan.stopReading) {
  input.pause();
  process.stdin.pause();
}
if (plan.awaitAnswer) {
  run.answers.push(await nextLine());
  record();
  print(plan.after);
}
if (plan.sleep || plan.later || plan.stopReading) setInterval(() => {}, 1000);
else process.exit(0);
