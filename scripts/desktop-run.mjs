// What the figure scripts that run the app share (startup-figures.mjs,
// window-memory-figures.mjs, backend-messages-figures.mjs): their options,
// the app's environment in a scratch folder, the own-key account on the
// loopback model, a virtual X display, and input into the window titled
// "Orvane" through the X test extension (the window gets the input focus
// first).

import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';

// The value after `--name` on the command line; `fallback` when the option
// is absent or given without a value.
export function option(name, fallback) {
  const argv = process.argv.slice(2);
  const value = argv[argv.indexOf(name) + 1];
  return argv.includes(name) && value !== undefined && !value.startsWith('--') ? value : fallback;
}

// The own-key account on the loopback model at `modelUrl` and the default
// route through it, as the settings page makes them, then the agent runtime
// ready; `invoke(cmd, args)` calls a back-end command. Answers the route.
export async function seedLoopbackRoute(invoke, modelUrl, apiKey) {
  const account = await invoke('llm_provider_account_upsert', {
    request: {
      providerId: 'openai_compatible',
      displayName: 'Loopback',
      authKind: 'api_key',
      nonSecretConfig: { baseUrl: `${modelUrl}/v1` },
      secretValues: { apiKey },
      enabled: true,
    },
  });
  const tested = await invoke('llm_provider_account_test', { accountId: account.id, modelId: 'fake-model' });
  if (!tested?.ok) throw new Error(`the account test failed: ${JSON.stringify(tested)}`);
  const route = { accessMode: 'byok', providerId: 'openai_compatible', accountId: account.id, modelId: 'fake-model' };
  await invoke('llm_default_route_set', { route });
  await invoke('agent_runtime_prepare').catch(() => null);
  for (let i = 0; (await invoke('agent_runtime_state').then((s) => s?.phase, () => null)) !== 'ready'; i += 1) {
    if (i === 600) throw new Error('the agent runtime never became ready');
    await new Promise((resolve) => setTimeout(resolve, 500));
  }
  return route;
}

// The app's environment with its data, cache and log folders in `scratch`:
// the desktop window on `display`, or the headless shell without one.
export function appEnvironment(scratch, display) {
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(scratch, 'data'),
    XDG_CACHE_HOME: path.join(scratch, 'cache'),
    ORVANE_DIAGNOSTIC_LOG_DIR: path.join(scratch, 'logs'),
    ORVANE_LOG: 'info,orvane::startup::trace=debug',
    NO_COLOR: '1',
    // Nothing leaves the machine: the market and update feeds point at a closed port.
    ORVANE_GITHUB_API_URL: 'http://127.0.0.1:9',
    ORVANE_UPDATER_ENDPOINTS: 'http://127.0.0.1:9/feed.json',
    ORVANE_UPDATER_ALLOW_LOOPBACK_HTTP: '1',
    // The workflow runtime on a port the system gives, never the product's fixed one.
    ORVANE_WORKFLOW_HTML_RUNTIME_PORT: '0',
  };
  if (display) {
    env.DISPLAY = display;
    delete env.ORVANE_SHELL;
  } else {
    env.ORVANE_SHELL = 'browser';
    delete env.DISPLAY;
  }
  return env;
}

export async function startDisplay(width = 1280, height = 860) {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  const number = await new Promise((resolve, reject) => {
    xvfb.stdout.setEncoding('utf8').once('data', (text) => resolve(text.trim()));
    xvfb.once('exit', () => reject(new Error('Xvfb ended')));
  });
  return { xvfb, display: `:${number}` };
}

const INPUT = `
import ctypes, json, sys, time
x = ctypes.cdll.LoadLibrary('libX11.so.6'); t = ctypes.cdll.LoadLibrary('libXtst.so.6')
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.restype = ctypes.c_ulong
d = ctypes.c_void_p(x.XOpenDisplay(sys.argv[1].encode()))
root = ctypes.c_ulong(x.XDefaultRootWindow(d)); parent = ctypes.c_ulong(); children = ctypes.POINTER(ctypes.c_ulong)(); count = ctypes.c_uint()
x.XQueryTree(d, root, ctypes.byref(root), ctypes.byref(parent), ctypes.byref(children), ctypes.byref(count))
window = None
for i in range(count.value):
    name = ctypes.c_char_p()
    if x.XFetchName(d, ctypes.c_ulong(children[i]), ctypes.byref(name)) and name.value == b'Orvane':
        window = ctypes.c_ulong(children[i])
        x.XSetInputFocus(d, window, 1, 0)
x.XFlush(d); time.sleep(0.2)
def key(name):
    code = x.XKeysymToKeycode(d, x.XStringToKeysym(name.encode()))
    t.XTestFakeKeyEvent(d, code, 1, 0); t.XTestFakeKeyEvent(d, code, 0, 0); x.XFlush(d); time.sleep(0.03)
for action in json.loads(sys.argv[2]):
    if action[0] == 'click' and window is not None:
        # The point is inside the window: translate it to the screen.
        sx = ctypes.c_int(); sy = ctypes.c_int(); child = ctypes.c_ulong()
        x.XTranslateCoordinates(d, window, root, action[1], action[2], ctypes.byref(sx), ctypes.byref(sy), ctypes.byref(child))
        t.XTestFakeMotionEvent(d, -1, sx.value, sy.value, 0)
        t.XTestFakeButtonEvent(d, 1, 1, 0); t.XTestFakeButtonEvent(d, 1, 0, 0); x.XFlush(d); time.sleep(0.2)
    elif action[0] == 'text':
        for c in action[1]:
            key({' ': 'space', '.': 'period'}.get(c, c))
    else:
        key(action[1])
`;

// Actions, in order: ['click', x, y] (inside the window), ['text', 'lower case
// letters, digits, spaces and full stops'], ['key', keysym name].
export function windowInput(display, actions) {
  const done = spawnSync('python3', ['-c', INPUT, display, JSON.stringify(actions)], { stdio: 'inherit' });
  if (done.status !== 0) throw new Error(`the X input program ended with ${done.status}`);
}

// The display's whole screen as a PNG file (ImageMagick's import).
export function screenshot(display, file) {
  spawnSync('import', ['-display', display, '-window', 'root', file], { stdio: 'inherit' });
}
