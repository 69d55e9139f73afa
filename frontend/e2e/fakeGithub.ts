// A loopback stand-in for GitHub and the MCP registry, as the plugin market
// meets them: the head commit of openai/plugins (or a chosen failure), the
// repository archive of that commit (a gzip tar with one wrapper folder,
// made with tar from a marketplace of one plugin), the plugin's raw files
// (manifest, readme), and an empty registry server list. Every request path
// is recorded.

import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const MARKET_SHA = '1111111111111111111111111111111111111111';

export interface FakeGithub {
  url: string;
  // The commit query fails with this status until set back to null.
  failCommits(status: number | null): void;
  requests(): string[];
  close(): Promise<void>;
}

// The repository: both marketplace files and one plugin with a skill and a readme.
function repository(plugin: string): Record<string, string> {
  const manifest = {
    name: plugin,
    version: '1.2.0',
    description: `Slides and notes for ${plugin}`,
    author: { name: 'Orvane Tests' },
    license: 'MIT',
    interface: { displayName: 'Slide Helper', shortDescription: 'Slides from notes', category: 'Productivity' },
  };
  const entry = {
    name: plugin,
    source: { source: 'local', path: `./plugins/${plugin}` },
    policy: { installation: 'AVAILABLE', authentication: 'ON_USE' },
    category: 'Productivity',
  };
  return {
    '.agents/plugins/marketplace.json': JSON.stringify({ name: 'openai-curated', plugins: [entry] }),
    '.agents/plugins/api_marketplace.json': JSON.stringify({ name: 'openai-api', plugins: [] }),
    [`plugins/${plugin}/.codex-plugin/plugin.json`]: JSON.stringify(manifest),
    [`plugins/${plugin}/skills/${plugin}/SKILL.md`]: `---\nname: ${plugin}\ndescription: Turns notes into slides\n---\nUse it for slides.\n`,
    [`plugins/${plugin}/README.md`]: `# Slide Helper\n\nTurns meeting **notes** into slides.\n\n- one deck per meeting\n- speaker notes included\n`,
  };
}

export async function startFakeGithub(plugin = 'slide-helper'): Promise<FakeGithub> {
  const dir = mkdtempSync(path.join(tmpdir(), 'orvane-github-'));
  const top = `openai-plugins-${MARKET_SHA.slice(0, 7)}`;
  const files = repository(plugin);
  for (const [name, body] of Object.entries(files)) {
    mkdirSync(path.dirname(path.join(dir, top, name)), { recursive: true });
    writeFileSync(path.join(dir, top, name), body);
  }
  execFileSync('tar', ['-C', dir, '-czf', path.join(dir, 'archive.tar.gz'), top]);
  const archive = readFileSync(path.join(dir, 'archive.tar.gz'));
  const raw = `/openai/plugins/${MARKET_SHA}/`;
  let commitFailure: number | null = null;
  const seen: string[] = [];

  const server: Server = createServer((req, res) => {
    const url = req.url ?? '/';
    seen.push(url);
    const json = (status: number, body: unknown) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (url === '/repos/openai/plugins/commits/main') {
      if (commitFailure !== null) return json(commitFailure, { message: 'unavailable' });
      return json(200, { sha: MARKET_SHA, commit: { committer: { date: '2026-01-02T03:04:05Z' } } });
    }
    if (url === `/repos/openai/plugins/tarball/${MARKET_SHA}`) {
      res.writeHead(200, { 'Content-Type': 'application/gzip', 'Content-Length': archive.length });
      res.end(archive);
      return;
    }
    if (url.startsWith(raw) && files[url.slice(raw.length)] !== undefined) {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(files[url.slice(raw.length)]);
      return;
    }
    if (url.startsWith('/v0.1/servers')) return json(200, { servers: [] });
    json(404, { message: 'Not Found' });
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as { port: number };
  return {
    url: `http://127.0.0.1:${port}`,
    failCommits: (status) => (commitFailure = status),
    requests: () => [...seen],
    close: () => {
      server.closeAllConnections();
      rmSync(dir, { recursive: true, force: true });
      return new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
