// A stand-in for the connector's agent adapter: with "adapter" in the
// switches beside it, it opens a session on the agent bridge, sends one
// prompt, follows the events until the run settles (answering a permission
// request on the way) and writes every answer to "fake-adapter.json", with
// "done" once it has stopped.
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const switchesPath = path.join(here, "fake-switches.json");
const switches = fs.existsSync(switchesPath) ? JSON.parse(fs.readFileSync(switchesPath, "utf8")) : {};
const report = { steps: [] };
const save = () => fs.writeFileSync(path.join(here, "fake-adapter.json"), JSON.stringify(report));

async function call(route, body) {
  const response = await fetch(process.env.ORVANE_IM_AGENT_BRIDGE_URL + route, {
    method: "POST",
    headers: { authorization: `Bearer ${process.env.ORVANE_IM_CAPABILITY_TOKEN}`, "content-type": "application/json" },
    body: JSON.stringify(body),
  });
  const answer = await response.json();
  report.steps.push({ route, status: response.status, answer });
  save();
  return answer;
}

async function main() {
  const adapter = switches.adapter;
  if (!adapter) return;
  const created = await call("/v1/acp/session/new", { cwd: "" });
  if (!created.ok) return;
  const sessionId = created.result.sessionId;
  const prompted = await call("/v1/acp/session/prompt", { sessionId, prompt: adapter.prompt ?? "hello" });
  if (!prompted.ok) return;
  let cursor = 0;
  for (let round = 0; round < 20; round++) {
    const polled = await call("/v1/acp/events", { sessionId, executionId: prompted.result.executionId, after: cursor });
    if (!polled.ok) return;
    cursor = polled.result.cursor;
    for (const event of polled.result.events) {
      const text = JSON.stringify(event);
      if (event.source === "permission" && event.payload?.id)
        await call("/v1/acp/permission/respond", { sessionId, id: event.payload.id, allowed: true, value: null });
      if (text.includes("settled")) {
        report.settled = true;
        save();
        return;
      }
    }
  }
}

main()
  .catch((error) => {
    report.error = String(error);
  })
  .finally(() => {
    if (!switches.adapter) return;
    report.done = true;
    save();
  });
