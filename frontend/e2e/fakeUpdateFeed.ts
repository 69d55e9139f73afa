// A loopback update host for the browser tests: a minisign key made at test
// time, the feed at "/channels/linux-x86_64/latest.json" and the package,
// sent in chunks (with or without Content-Length), paced or held part way
// until the test lets the rest go, so a test can watch the progress. The
// package is a gzip tar of a small application folder.

import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, writeFileSync, mkdirSync, rmSync, chmodSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

export interface FakeUpdateFeed {
  feedUrl: string;
  pubkey: string; // base64 of the public key file, as the updater setting holds it
  packageRequests(): number;
  // Sends the rest of a package held after `holdAfter` chunks.
  release(): void;
  close(): Promise<void>;
}

export interface FeedOptions {
  version: string;
  notes: string;
  // The new copy's executable: a script, so the package stays small.
  executableScript: string;
  withLength?: boolean;
  chunks?: number;
  pauseMs?: number;
  // Chunks sent before the rest waits for release().
  holdAfter?: number;
  badSignature?: boolean;
}

export async function startFakeUpdateFeed(options: FeedOptions): Promise<FakeUpdateFeed> {
  const dir = mkdtempSync(path.join(tmpdir(), 'orvane-feed-'));
  execFileSync('minisign', ['-G', '-W', '-p', path.join(dir, 'key.pub'), '-s', path.join(dir, 'key.sec')], { stdio: 'ignore' });
  const app = path.join(dir, 'app');
  mkdirSync(path.join(app, 'resources'), { recursive: true });
  writeFileSync(path.join(app, 'orvane'), options.executableScript);
  chmodSync(path.join(app, 'orvane'), 0o755);
  writeFileSync(path.join(app, 'resources', 'release.txt'), options.version);
  // The window module an installable package holds beside the executable.
  writeFileSync(path.join(app, 'orvane-window.so'), 'module');
  const pkg = path.join(dir, 'package.tar.gz');
  execFileSync('tar', ['-C', app, '-czf', pkg, 'orvane', 'orvane-window.so', 'resources']);
  const signed = options.badSignature ? path.join(dir, 'other.bin') : pkg;
  if (options.badSignature) writeFileSync(signed, 'other bytes');
  execFileSync('minisign', ['-S', '-s', path.join(dir, 'key.sec'), '-m', signed, '-x', path.join(dir, 'package.minisig')], { stdio: 'ignore' });
  const bytes = readFileSync(pkg);
  const signature = readFileSync(path.join(dir, 'package.minisig')).toString('base64');
  const pubkey = readFileSync(path.join(dir, 'key.pub')).toString('base64');
  let packageRequests = 0;
  let release = () => {};
  const released = new Promise<void>((resolve) => (release = resolve));

  const server: Server = createServer((req, res) => {
    const base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
    if (req.url === '/channels/linux-x86_64/latest.json') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(
        JSON.stringify({
          version: options.version,
          notes: options.notes,
          pub_date: '2026-12-01T00:00:00Z',
          platforms: { 'linux-x86_64': { url: `${base}/package.tar.gz`, signature } },
        }),
      );
      return;
    }
    if (req.url === '/package.tar.gz') {
      packageRequests++;
      res.writeHead(200, options.withLength === false ? {} : { 'Content-Length': String(bytes.length) });
      const chunks = options.chunks ?? 4;
      const step = Math.ceil(bytes.length / chunks);
      let at = 0;
      let sent = 0;
      const send = () => {
        if (at >= bytes.length) {
          res.end();
          return;
        }
        res.write(bytes.subarray(at, at + step));
        at += step;
        sent += 1;
        if (sent === options.holdAfter) void released.then(send);
        else setTimeout(send, options.pauseMs ?? 0);
      };
      send();
      return;
    }
    res.writeHead(404);
    res.end();
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const port = (server.address() as { port: number }).port;
  return {
    feedUrl: `http://127.0.0.1:${port}/channels/linux-x86_64/latest.json`,
    pubkey,
    packageRequests: () => packageRequests,
    release,
    close: async () => {
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}
