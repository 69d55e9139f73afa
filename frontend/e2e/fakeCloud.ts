// The loopback vendor cloud of the browser tests (tests/fakes/fake_cloud_server.mjs):
// started once per file (a back end points at it with the stored setting
// orvane_proxy_url, see startBackend) and read back through its test paths.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startFakeProgram } from './harness';

const here = path.dirname(fileURLToPath(import.meta.url));
const PROGRAM = path.resolve(here, '../../tests/fakes/fake_cloud_server.mjs');

export interface CloudMail {
  to: string;
  kind: 'verification' | 'reset' | 'sms' | 'otp';
  code: string;
}

export interface CloudRequest {
  method: string;
  path: string;
  query: string;
  headers: Record<string, string>;
  body: any;
}

export interface FakeCloud {
  url: string;
  seed(account: { email: string; password: string; displayName?: string; verified?: boolean }): Promise<void>;
  outbox(): Promise<CloudMail[]>;
  requests(method?: string, path?: string): Promise<CloudRequest[]>;
  get(pathAndQuery: string): Promise<Response>;
  stop(): Promise<void>;
}

export async function startFakeCloud(): Promise<FakeCloud> {
  const { child, url } = await startFakeProgram([PROGRAM], 'the fake cloud');
  const json = async (p: string, init?: RequestInit) => (await fetch(`${url}${p}`, init)).json();
  return {
    url,
    async seed(account) {
      await json('/__accounts', { method: 'POST', body: JSON.stringify(account) });
    },
    outbox: () => json('/__outbox'),
    async requests(method, p) {
      const all: CloudRequest[] = await json('/__requests');
      return all.filter((r) => (!method || r.method === method) && (!p || r.path === p));
    },
    get: (p) => fetch(`${url}${p}`, { redirect: 'manual' }),
    stop: async () => {
      if (child.exitCode !== null) return;
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.kill();
      await exited;
    },
  };
}
