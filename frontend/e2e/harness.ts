// Starts the real back end in headless-browser mode with private data and log
// folders, waits for the URL it prints, and drives Debian's Chromium at it.

import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { createServer, type Server } from 'node:http';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, readFile, rm, symlink, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type Page, type Request, type WebSocketRoute } from 'playwright-core';
import { afterAll, beforeAll, inject } from 'vitest';
import { ADAPTER_BUNDLE, PROBE_BUNDLE } from './bundles';

const here = path.dirname(fileURLToPath(import.meta.url));
export const BINARY =
  process.env.ORVANE_BINARY ?? path.resolve(here, '../..', process.env.ORVANE_BUILD_DIR ?? 'build', 'orvane');
const URL_LINE = /^ORVANE_SHELL_URL=(http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9A-Za-z]+)$/m;
const STARTUP_MS = 30_000;

export interface Backend {
  url: string;
  dataHome: string;
  output(): string;
  stop(): Promise<void>;
  // Stops the process and starts it again on the same folders; `url` then
  // names the new process.
  restart(): Promise<void>;
}

export interface BackendOptions {
  // Laid into the application data folder before the start (path inside it: text).
  files?: Record<string, string>;
  // The managed Node runtime of the run's back ends in one folder: the first
  // prepares it, the others find it ready (the preparation's file lock orders
  // them), instead of each unpacking and checking its own.
  sharedNodeRuntime?: boolean;
  // Fields of the stored settings record (the page may not change some, the
  // cloud's address for one): the back end starts once to create its
  // database, stops, and starts again with them stored.
  settings?: Record<string, unknown>;
  // Statements run on the database in that same pause (rows a test starts from).
  sql?: string[];
  // A D-Bus session and unlocked keyring of the back end's own (kept in its
  // data folder): account tokens and remembered passwords written by one
  // file's back end never reach another's.
  privateKeyring?: boolean;
}

const WITH_KEYRING = path.resolve(here, '../../scripts/with-keyring.sh');

// The fields a stored settings record must hold, at their defaults.
const REQUIRED_SETTINGS = {
  locale: 'zh-CN',
  currency: 'USD',
  date_format: 'YYYY-MM-DD',
  number_separator: ',',
  decimal_separator: '.',
  auto_process_on_file_drop: true,
  max_concurrent_nodes: 16,
};

function hasSettingsTable(database: string): boolean {
  // The command line tool would create the file itself.
  if (!existsSync(database)) return false;
  try {
    return execFileSync('sqlite3', [database, "SELECT count(*) FROM sqlite_master WHERE name = 'node_config'"], { encoding: 'utf8' }).trim() === '1';
  } catch {
    return false;
  }
}

function storeSettings(database: string, fields: Record<string, unknown>): void {
  const record = JSON.stringify({ ...REQUIRED_SETTINGS, ...fields }).replaceAll("'", "''");
  execFileSync('sqlite3', [
    database,
    `INSERT OR REPLACE INTO node_config (node_id, config, updated_at) VALUES ('__app__', '${record}', datetime('now'))`,
  ]);
}

// `env` is added to the back end's environment; `binary` starts another copy
// of the executable (an application folder of the test's own).
export async function startBackend(
  env: Record<string, string> = {},
  binary: string = BINARY,
  { files = {}, sharedNodeRuntime = false, settings, sql = [], privateKeyring = false }: BackendOptions = {},
): Promise<Backend> {
  const root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-'));
  const dataHome = path.join(root, 'data');
  const appData = path.join(dataHome, 'com.orvanix.desktop');
  for (const [name, text] of Object.entries(files)) {
    const file = path.join(appData, name);
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, text);
  }
  if (sharedNodeRuntime) {
    await mkdir(appData, { recursive: true });
    await symlink(inject('nodeRuntimeDir'), path.join(appData, 'platform-node-runtime'));
  }
  // The page checks for updates on every load; unless a test brings its own
  // feed, a loopback one offers nothing newer.
  const quietFeed = env.ORVANE_UPDATER_ENDPOINTS ? null : await startQuietFeed();
  const [program, args] = privateKeyring ? ['dbus-run-session', ['--', WITH_KEYRING, binary]] : [binary, []];
  // With its own session bus the back end runs in a process group with the
  // bus and the keyring daemon, which end with it.
  const signal = (p: ChildProcess, sig: NodeJS.Signals) => (privateKeyring && p.pid ? process.kill(-p.pid, sig) : p.kill(sig));
  // The wrapper ends before the back end does: wait for the whole group.
  const ended = async (p: ChildProcess) => {
    for (let i = 0; privateKeyring && p.pid && i < 100; i += 1) {
      try {
        process.kill(-p.pid, 0);
      } catch {
        return;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
    if (privateKeyring && p.pid) signal(p, 'SIGKILL');
  };
  const launch = (): ChildProcess => spawn(program, args, {
    detached: privateKeyring,
    env: {
      ...process.env,
      ...(quietFeed ? { ORVANE_UPDATER_ENDPOINTS: quietFeed.url, ORVANE_UPDATER_ALLOW_LOOPBACK_HTTP: '1' } : {}),
      // The HTML workflow runtime of each back end on a port the system gives it, never 38417.
      ORVANE_WORKFLOW_HTML_RUNTIME_PORT: '0',
      ...env,
      ORVANE_SHELL: 'browser',
      // Every start syncs the plugin market; nothing listens on this port.
      ORVANE_GITHUB_API_URL: process.env.ORVANE_GITHUB_API_URL ?? 'http://127.0.0.1:9',
      XDG_DATA_HOME: dataHome,
      // Files of other workers' back ends run at the same time: no shared cache either.
      XDG_CACHE_HOME: path.join(root, 'cache'),
      ORVANE_DIAGNOSTIC_LOG_DIR: path.join(root, 'logs'),
      NO_COLOR: '1',
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  if (settings || sql.length > 0) {
    const first = launch();
    first.stdout!.setEncoding('utf8');
    let printed = '';
    await new Promise<void>((resolve, reject) => {
      first.stdout!.on('data', (chunk: string) => {
        printed += chunk;
        if (URL_LINE.test(printed)) resolve();
      });
      first.once('exit', (code) => reject(new Error(`${binary} exited (${code}) before its database existed`)));
    });
    first.stderr!.resume();
    // The database is migrated a little after the socket opens.
    const database = path.join(appData, 'orvane.db');
    for (let i = 0; !hasSettingsTable(database); i += 1) {
      if (i === 300) throw new Error(`${binary} never created its settings table`);
      await new Promise((r) => setTimeout(r, 100));
    }
    const gone = new Promise((resolve) => first.once('exit', resolve));
    signal(first, 'SIGTERM');
    await gone;
    await ended(first);
    if (settings) storeSettings(database, settings);
    for (const statement of sql) execFileSync('sqlite3', [database, statement]);
  }
  let child: ChildProcess;
  let origin = '';
  let exited: Promise<void>;
  let stdout = '';
  let stderr = '';
  let stopping = false;

  // Starts the process and waits for its URL.
  const start = async (): Promise<string> => {
    child = launch();
    stopping = false;
    stdout = '';
    stderr = '';
    const running = child;
    running.stdout!.setEncoding('utf8').on('data', (chunk: string) => (stdout += chunk));
    running.stderr!.setEncoding('utf8').on('data', (chunk: string) => (stderr += chunk));
    exited = new Promise<void>((resolve) => running.once('exit', () => resolve()));
    const url = await new Promise<string>((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new Error(`${binary} printed no ORVANE_SHELL_URL line within ${STARTUP_MS} ms:\n${stdout}${stderr}`)),
        STARTUP_MS,
      );
      const check = () => {
        const match = URL_LINE.exec(stdout);
        if (match) {
          clearTimeout(timer);
          resolve(match[1]);
        }
      };
      running.stdout!.on('data', check);
      running.once('error', (error) => {
        clearTimeout(timer);
        reject(new Error(`cannot start ${binary}: ${error.message}`));
      });
      running.once('exit', (code, signal) => {
        clearTimeout(timer);
        reject(new Error(`${binary} exited (${code ?? signal}) before printing its URL:\n${stdout}${stderr}`));
      });
    });
    running.once('exit', (code, signal) => {
      if (!stopping) console.error(`${binary} exited (${code ?? signal}) while its tests ran:\n${stderr.slice(-4000)}`);
    });
    origin = new URL(url).origin;
    stoppedOrigins.delete(origin);
    return url;
  };

  const end = async () => {
    stopping = true;
    stoppedOrigins.add(origin);
    if (child.exitCode === null && child.signalCode === null) {
      signal(child, 'SIGTERM');
      const timer = setTimeout(() => signal(child, 'SIGKILL'), 5_000);
      await exited;
      clearTimeout(timer);
    }
    await ended(child);
  };
  const stop = async () => {
    await end();
    await quietFeed?.close();
    await rm(root, { recursive: true, force: true });
  };

  try {
    const backend: Backend = {
      url: await start(),
      dataHome,
      output: () => stdout,
      stop,
      async restart() {
        await end();
        backend.url = await start();
      },
    };
    return backend;
  } catch (error) {
    await stop();
    throw error;
  }
}

async function startQuietFeed(): Promise<{ url: string; close(): Promise<void> }> {
  const server: Server = createServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(JSON.stringify({ version: '0.0.0', platforms: {} }));
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}/channels/linux-x86_64/latest.json`,
    close: () => {
      server.closeAllConnections();
      return new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}

// A request still open after 10 s is named on the test's output, so a page
// load that times out says what it waited for.
function reportStalledRequests(page: Page): void {
  const open = new Map<Request, number>();
  page.on('request', (r) => open.set(r, Date.now()));
  page.on('requestfinished', (r) => open.delete(r));
  page.on('requestfailed', (r) => open.delete(r));
  const timer = setInterval(() => {
    for (const [r, at] of open) {
      if (Date.now() - at < 10_000) continue;
      console.error(`request open for ${Math.round((Date.now() - at) / 1000)} s: ${r.method()} ${r.url().replace(/token=[^&#]+/, 'token=…')}`);
      open.delete(r);
    }
  }, 2_000);
  page.on('close', () => clearInterval(timer));
}

// The guard: what the pages of a test logged that a user must never meet. A
// refused content security policy (from the console and from the page's own
// violation events), an uncaught error, an unhandled rejection, or a console
// error the test did not declare with expectConsoleError. Each test ends with
// checkPageProblems (guard.setup.ts), which fails it when any is left.
interface PageProblem {
  kind: 'policy' | 'uncaught' | 'rejection' | 'console';
  text: string;
}
const pageProblems: PageProblem[] = [];
// The back ends the tests stopped: what their pages log afterwards (a lost
// connection, commands that fail) follows from the stop, not from the page.
const stoppedOrigins = new Set<string>();
const expectedErrors: Array<{ pattern: RegExp; test: boolean }> = [];
let testRunning = false;

// A console error (or uncaught error) that the running test provokes on
// purpose; called outside a test, it holds for every test of the file.
export function expectConsoleError(pattern: RegExp): void {
  expectedErrors.push({ pattern, test: testRunning });
}

// The start-up preparation's fault, which every page of a back end whose agent
// runtime cannot be prepared (an empty resource folder, on purpose) logs.
export const RUNTIME_NOT_PREPARED = /^\[desktop-fault\] .*OVX-RUNTIME-3001.*operation: agent\.runtime\.startup_prepare/;
// A page whose back end the test stopped or restarted, reconnecting.
export const SHELL_RECONNECTING = /^WebSocket connection to 'ws:\/\/127\.0\.0\.1:\d+\/__shell\/ws.* failed/;

export function startGuardedTest(): void {
  testRunning = true;
}

// Fails with every problem the pages logged since the last check, less the
// expected ones; ends the running test's own expectations.
export function checkPageProblems(): void {
  const found = pageProblems.splice(0).filter((p) => p.kind === 'policy' || !expectedErrors.some((e) => e.pattern.test(p.text)));
  for (let i = expectedErrors.length - 1; i >= 0; i -= 1) if (expectedErrors[i].test) expectedErrors.splice(i, 1);
  testRunning = false;
  if (found.length === 0) return;
  const lines = found.slice(0, 10).map((p) => `  [${p.kind}] ${p.text.replace(/token=[^&#\s]+/g, 'token=…').slice(0, 600)}`);
  if (found.length > 10) lines.push(`  … and ${found.length - 10} more`);
  throw new Error(`the page logged ${found.length} problem(s):\n${lines.join('\n')}`);
}

const POLICY_TEXT = /Content Security Policy/i;

async function guard(page: Page): Promise<void> {
  const record = (problem: PageProblem) => {
    const origin = URL.canParse(page.url()) ? new URL(page.url()).origin : '';
    if (!stoppedOrigins.has(origin)) pageProblems.push(problem);
  };
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    const where = m.location().url ? ` (${m.location().url}:${m.location().lineNumber})` : '';
    record({ kind: POLICY_TEXT.test(m.text()) ? 'policy' : 'console', text: m.text() + where });
  });
  page.on('pageerror', (error) => record({ kind: 'uncaught', text: error.stack ?? error.message }));
  await page.exposeBinding('__orvaneGuardReport', (_source, kind: 'policy' | 'rejection', text: string) => record({ kind, text }));
  await page.addInitScript(() => {
    const report = (kind: string, text: string) => (window as any).__orvaneGuardReport?.(kind, text);
    document.addEventListener(
      'securitypolicyviolation',
      (e) => report('policy', `${e.violatedDirective} refused ${e.blockedURI || 'inline'} at ${e.sourceFile}:${e.lineNumber} ${e.sample}`),
      true,
    );
    window.addEventListener('unhandledrejection', (e) => {
      const reason = e.reason as { stack?: string } | undefined;
      report('rejection', String(reason?.stack ?? e.reason));
    });
  });
}

export async function launchChromium(): Promise<Browser> {
  const browser = await launch();
  const newPage = browser.newPage.bind(browser);
  // The page's backdrop moves for ever (blurred, full screen); drawn in
  // software it keeps a core busy for each open page. Pictures are taken
  // with animations stopped anyway.
  browser.newPage = async (options) => {
    const page = await newPage({ reducedMotion: 'reduce', ...options });
    reportStalledRequests(page);
    await guard(page);
    return page;
  };
  return browser;
}

function launch(): Promise<Browser> {
  // launch() gives every run a fresh temporary profile of its own.
  return chromium.launch({
    executablePath: process.getuid?.() === 0 ? path.join(here, 'chromium-as-user.sh') : '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The page's own shell adapter, bundled as a script that publishes invoke and
// listen on window, for tests that call commands the page never calls. Built
// once for the whole run (bundles.ts), read once per worker.
let adapter: Promise<string> | null = null;
export function adapterScript(): Promise<string> {
  adapter ??= readFile(path.join(inject('bundleDir'), ADAPTER_BUNDLE), 'utf8');
  return adapter;
}

// Calls a command through the adapter that adapterScript() put on the page.
export function call(page: Page, cmd: string, args: Record<string, unknown> = {}): Promise<any> {
  return page.evaluate(([c, a]) => (window as any).__orvaneE2E.invoke(c, a), [cmd, args] as const);
}

// The page's document without its entry script: the adapter needs the back
// end's address and token, not a whole client of its own.
const ENTRY_SCRIPT = /\/assets\/index-[^/]+\.js$/;

// A blank page of the back end with the adapter, once `cmd` answers: the
// storage services come up a little after the socket opens.
export async function commandPage(browser: Browser, backend: Backend, cmd: string): Promise<Page> {
  const page = await browser.newPage();
  await page.route(ENTRY_SCRIPT, (route) => route.fulfill({ status: 200, contentType: 'text/javascript', body: '' }));
  await page.goto(backend.url);
  await page.evaluate(await adapterScript());
  for (let i = 0; !(await call(page, cmd).then(() => true, () => false)); i += 1) {
    if (i === 200) throw new Error(`${cmd} never answered`);
    await page.waitForTimeout(100);
  }
  return page;
}

// A back end and a Chromium for all the tests of a file: started before
// them, closed after them. Read its fields inside the tests.
export function backendAndBrowser(): { backend: Backend; browser: Browser } {
  const shared = {} as { backend: Backend; browser: Browser };
  beforeAll(async () => {
    shared.backend = await startBackend();
    shared.browser = await launchChromium();
  });
  afterAll(async () => {
    await shared.browser?.close();
    await shared.backend?.stop();
  });
  return shared;
}

// Stands between the page and the shell's WebSocket. Each message the page
// sends is read and handed to `fromPage`, then goes on to the back end unless
// `fromPage` answered it itself or keeps it to send later with `toServer`
// (returned true); each message of the back end
// is read and handed to `fromServer`, then goes on to the page unchanged.
// Resolves with a function that sends the page a message of the test's own.
export async function standBetween(
  page: Page,
  fromPage: (message: any, toPage: (message: unknown) => void, toServer: () => void) => boolean | void,
  fromServer: (message: any) => void = () => {},
): Promise<(message: unknown) => void> {
  let socket: WebSocketRoute | null = null;
  const toPage = (message: unknown) => socket!.send(JSON.stringify(message));
  await page.routeWebSocket(/\/__shell\/ws/, (ws) => {
    socket = ws;
    const server = ws.connectToServer();
    ws.onMessage((message) => {
      if (fromPage(JSON.parse(String(message)), toPage, () => server.send(message)) !== true) server.send(message);
    });
    server.onMessage((message) => {
      fromServer(JSON.parse(String(message)));
      ws.send(message);
    });
  });
  return toPage;
}

let probe: Promise<string> | null = null;

// Serves the page's entry script as the page plus a test handle
// (window.__orvaneProbe); the document, styles and back end stay the real ones.
export async function withProbe(page: Page): Promise<void> {
  probe ??= readFile(path.join(inject('bundleDir'), PROBE_BUNDLE), 'utf8');
  const code = await probe;
  await page.route(ENTRY_SCRIPT, (route) =>
    route.fulfill({ status: 200, contentType: 'text/javascript', body: code }),
  );
}

// Starts a loopback fake of tests/fakes/ as a Node program; resolves with the
// child and its base URL once it printed "listening <port>".
export async function startFakeProgram(args: string[], name: string): Promise<{ child: ChildProcess; url: string }> {
  const child = spawn('node', args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise<string>((resolve, reject) => {
    let out = '';
    child.stdout!.setEncoding('utf8').on('data', (chunk: string) => {
      out += chunk;
      const match = /^listening (\d+)$/m.exec(out);
      if (match) resolve(match[1]);
    });
    child.once('exit', (code) => reject(new Error(`${name} exited (${code})`)));
  });
  return { child, url: `http://127.0.0.1:${port}` };
}

// Waits until the back end's output contains the text.
export async function waitForOutput(backend: Backend, text: string, ms = 10_000): Promise<void> {
  const deadline = Date.now() + ms;
  while (!backend.output().includes(text)) {
    if (Date.now() > deadline) throw new Error(`back end never printed "${text}":\n${backend.output()}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Screenshots of screens a person looks at, kept for review beside the build.
export const SCREENSHOT_DIR =
  process.env.ORVANE_SCREENSHOT_DIR ?? path.resolve(here, '../..', process.env.ORVANE_BUILD_DIR ?? 'build', 'e2e-screenshots');

export async function screenshot(page: Page, name: string): Promise<void> {
  await page.screenshot({ path: path.join(SCREENSHOT_DIR, `${name}.png`) });
}

// The page's controls that a toast covers, by their test id or their text.
export function coveredControls(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const toasts = [...document.querySelectorAll('.toaster > *')].map((t) => t.getBoundingClientRect());
    return [...document.querySelectorAll('main button, main input, main textarea, main select, main a[href], main label')]
      .filter((c) => {
        const b = c.getBoundingClientRect();
        return b.width > 0 && toasts.some((t) => t.left < b.right && b.left < t.right && t.top < b.bottom && b.top < t.bottom);
      })
      .map((c) => c.getAttribute('data-testid') ?? (c.textContent ?? '').trim().slice(0, 40));
  });
}

// Closes every toast, those counted under the shown rows too, through the
// page itself (a dialog's backdrop may lie over them).
export async function closeToasts(page: Page): Promise<void> {
  await page.waitForFunction(
    () => {
      document.querySelector<HTMLButtonElement>('.toaster .toast--more button, .toaster .toast__close')?.click();
      return !document.querySelector('.toaster');
    },
    undefined,
    { polling: 100, timeout: 10_000 },
  );
}
