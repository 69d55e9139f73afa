#!/usr/bin/env node
// A stand-in for the cc-connect connector, speaking the interface the IM
// runtime relies on. Setup mode ("<platform> setup --project orvane --config
// <path> --qr-image <path>") writes a PNG QR image and the platform's entry
// into the configuration, then exits 0. Run mode ("--config <path>") stays
// up, requires every ${VAR} of the configuration to resolve from its
// environment and runs the configured agent command. Behaviour switches come
// from "fake-switches.json" beside the program; no chat platform is reached.
// CommonJS: it is installed as "cc-connect", without an extension.
const { spawn } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");

const here = path.dirname(fs.realpathSync(__filename));
const switchesPath = path.join(here, "fake-switches.json");
const switches = fs.existsSync(switchesPath) ? JSON.parse(fs.readFileSync(switchesPath, "utf8")) : {};
const args = process.argv.slice(2);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A 1x1 PNG.
const PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==",
  "base64",
);

function option(name) {
  const at = args.indexOf(name);
  return at >= 0 ? args[at + 1] : undefined;
}

// Each open descriptor's target, as the process sees it.
function descriptors() {
  const held = {};
  for (const fd of fs.readdirSync("/proc/self/fd")) {
    try {
      held[fd] = fs.readlinkSync(`/proc/self/fd/${fd}`);
    } catch {}
  }
  return held;
}

function dump(mode) {
  if (!switches.dump) return;
  const record = { mode, argv: args, env: process.env, cwd: process.cwd(), pid: process.pid, fds: descriptors() };
  fs.appendFileSync(path.join(here, "fake-dump.jsonl"), JSON.stringify(record) + "\n");
}

function tomlString(text) {
  return JSON.stringify(String(text));
}

function tomlValue(value) {
  if (typeof value === "string") return tomlString(value);
  if (typeof value === "number" || typeof value === "boolean") return String(value);
  if (Array.isArray(value)) return "[" + value.map(tomlValue).join(", ") + "]";
  return "{ " + Object.entries(value).map(([k, v]) => `${k} = ${tomlValue(v)}`).join(", ") + " }";
}

// Drops the platform blocks of this type, keeps the rest of the file.
function withoutPlatform(text, type) {
  const marker = "[[projects.platforms]]";
  const parts = text.split(marker);
  const kept = [parts[0]];
  for (const block of parts.slice(1)) {
    if (!new RegExp(`^type = "${type}"$`, "m").test(block)) kept.push(marker + block);
  }
  return kept.join("");
}

async function setup(platform) {
  dump("setup");
  const cfg = switches.setup ?? {};
  const qr = option("--qr-image");
  const config = option("--config");
  if (cfg.hang) for (;;) await sleep(1000);
  if (cfg.qr === "non-png") fs.writeFileSync(qr, "not a png");
  else if (cfg.qr !== "none") fs.writeFileSync(qr, PNG);
  if (cfg.awaitScan) {
    while (!fs.existsSync(path.join(here, "fake-scanned"))) await sleep(50);
  }
  if (cfg.delayMs) await sleep(cfg.delayMs);
  if ((cfg.exit ?? 0) !== 0) process.exit(cfg.exit);
  if (!cfg.noEntry) {
    const defaults =
      platform === "feishu"
        ? { app_id: "cli_fake_app", app_secret: "fake-lark-secret", domain: "feishu" }
        : { token: "fake-wechat-token", account_id: "bot-1" };
    const options = { ...defaults, ...(cfg.options ?? {}) };
    if (cfg.token !== undefined) options.token = cfg.token;
    let text = withoutPlatform(fs.readFileSync(config, "utf8"), platform);
    if (!text.endsWith("\n")) text += "\n";
    text += `\n[[projects.platforms]]\ntype = "${platform}"\n\n[projects.platforms.options]\n`;
    for (const [key, value] of Object.entries(options)) text += `${key} = ${tomlValue(value)}\n`;
    fs.writeFileSync(config, text);
  }
  process.exit(0);
}

function agentCommand(text) {
  const section = text.split("[projects.agent.options]")[1] ?? "";
  const cmd = /^cmd = "(.*)"$/m.exec(section)?.[1];
  const argsLine = /^args = \[(.*)\]$/m.exec(section)?.[1] ?? "";
  const agentArgs = argsLine ? JSON.parse("[" + argsLine + "]") : [];
  return { cmd, agentArgs };
}

async function run() {
  dump("run");
  const cfg = switches.run ?? {};
  const text = fs.readFileSync(option("--config"), "utf8");
  for (const [, name] of text.matchAll(/\$\{([A-Z0-9_]+)\}/g)) {
    if (!process.env[name]) {
      process.stderr.write("level=error config references an unset variable\n");
      process.exit(78);
    }
  }
  for (const line of cfg.lines ?? []) {
    const bytes = line.hex !== undefined ? Buffer.from(line.hex, "hex") : Buffer.from(line.text + "\n");
    (line.stream === "stderr" ? process.stderr : process.stdout).write(bytes);
  }
  if (cfg.exitAfterMs !== undefined) setTimeout(() => process.exit(cfg.exitCode ?? 1), cfg.exitAfterMs);
  if (cfg.signalAfterMs !== undefined) setTimeout(() => process.kill(process.pid, "SIGKILL"), cfg.signalAfterMs);
  const { cmd, agentArgs } = agentCommand(text);
  if (cfg.agent !== false && cmd) {
    const agent = spawn(cmd, agentArgs, { stdio: "ignore" });
    agent.on("error", () => {});
  }
  for (;;) await sleep(1000);
}

(args[1] === "setup" ? setup(args[0]) : run()).catch((error) => {
  process.stderr.write("level=error " + String(error) + "\n");
  process.exit(70);
});
