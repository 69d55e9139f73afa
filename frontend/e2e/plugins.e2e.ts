// The plugins page and the plugin detail page against the real back end,
// with GitHub and the MCP registry as one loopback fake: the list before any
// market sync (each filter pictured) and a failing refresh; a .mcp.json
// imported through its preview; the reference MCP server configured with a
// secret, enabled and its tools listed, the secret found in the Secret
// Service and nowhere else; a server that fails keeping its state across a
// reload; a bundle synced, installed and removed; a skill created and a
// skill change approved and reverted; and the redirects. Pictures are taken
// in both languages.

import { execFileSync } from 'node:child_process';
import { mkdir, mkdtemp, readdir, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Browser, Locator, Page } from 'playwright-core';
import { startFakeGithub, type FakeGithub } from './fakeGithub';
import { adapterScript, call, closeToasts, expectConsoleError, launchChromium, RUNTIME_NOT_PREPARED, standBetween, startBackend, withProbe, type Backend } from './harness';
import { checkText, LOCALES, matchReference, SIZES, type Size } from './pictures';

// Its back end has no agent runtime to prepare, on purpose.
expectConsoleError(RUNTIME_NOT_PREPARED);

const here = path.dirname(fileURLToPath(import.meta.url));
const EVERYTHING = path.resolve(here, '../../tests/mcp/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const SECRET = 'sk-e2e-only-in-the-keyring-7f3a';

let github: FakeGithub;
let backend: Backend;
let browser: Browser;
let page: Page;
let root: string;

// The agent package list can be held back (as when it takes seconds), to see
// what the page shows meanwhile; held calls get the back end's last answer.
let holdPackages = false;
const heldPackages: Array<() => void> = [];
const packageCalls = new Set<number>();
let packagesAnswer: Record<string, unknown> | null = null;
function releasePackages(): void {
  holdPackages = false;
  for (const answer of heldPackages.splice(0)) answer();
}

// The start-up gate stays closed without an agent runtime; the pages here do not need one.
async function open(hash: string): Promise<void> {
  // A fresh page life each time (a change of the fragment alone would not reload).
  await page.goto('about:blank');
  await page.goto(`${backend.url}#${hash}`);
  const ready = page.locator('[data-testid=plugins-page], [data-testid=plugin-detail], [data-testid=startup-runtime-error]');
  await ready.first().waitFor({ timeout: 60_000 });
  if (await page.locator('[data-testid=startup-runtime-error]').count()) {
    await page.evaluate(() => (window as any).__orvaneProbe.setRuntimeStatus('ready'));
  }
  await page.locator('[data-testid=plugins-page], [data-testid=plugin-detail]').first().waitFor();
}

const rows = () => page.locator('[data-testid=plugin-row]');
const row = (routeId: string) => page.locator(`[data-testid=plugin-row][data-route-id="${routeId}"]`);
const stateOf = (routeId: string) => row(routeId).locator('[data-testid=plugin-state]').getAttribute('data-state');

// The language switch, also while a dialog covers it (the choice is a stored setting).
async function useLocale(locale: string): Promise<void> {
  if ((await page.getAttribute('html', 'lang')) === locale) return;
  await page.$eval('[data-testid=lang-switch]', (b) => (b as HTMLButtonElement).click());
  await expect.poll(() => page.getAttribute('html', 'lang')).toBe(locale);
}

// Nothing wider than the window; market data (names, descriptions) is the market's own language.
// `atEnd`: the picture shows the page's end, wherever a re-render left the scroll.
async function picture(name: string, ready: Locator, sizes: Size[] = SIZES, atEnd = false): Promise<void> {
  for (const locale of LOCALES) {
    await useLocale(locale);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await ready.first().waitFor();
      if (atEnd) await page.$eval('.main', (main) => main.scrollTo(0, main.scrollHeight));
      await closeToasts(page);
      await page.waitForTimeout(150);
      const scroll = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
      expect(scroll, 'no horizontal scroll').toBeLessThanOrEqual(0);
      await checkText(page, locale, ['[data-market-text]', '[data-outside-text]', 'code', 'textarea']);
      const masks = [page.locator('.llm-status'), page.locator('.plugins-sync'), page.locator('.fault-notice__code'), page.locator('.plugins-events__time')];
      await matchReference(page, `plugins-${name}-${locale}-${size.width}x${size.height}.png`, masks);
    }
  }
  await useLocale('zh-CN');
  await page.setViewportSize(SIZES[0]);
}

// Every file the back end writes (data folder, logs) and what it printed.
async function everythingWritten(): Promise<string> {
  const parts: string[] = [backend.output()];
  const walk = async (dir: string) => {
    for (const entry of await readdir(dir, { withFileTypes: true }).catch(() => [])) {
      const file = path.join(dir, entry.name);
      if (entry.isDirectory()) await walk(file);
      else if (entry.isFile()) parts.push((await readFile(file)).toString('latin1'));
    }
  };
  await walk(path.dirname(backend.dataHome));
  return parts.join('\n');
}

beforeAll(async () => {
  root = await mkdtemp(path.join(tmpdir(), 'orvane-e2e-plugins-'));
  github = await startFakeGithub();
  // The start-up sync finds GitHub failing: no market snapshot yet.
  github.failCommits(503);
  process.env.ORVANE_GITHUB_API_URL = github.url;
  const resources = path.join(root, 'resources');
  await mkdir(resources);
  backend = await startBackend({ ORVANE_RESOURCE_DIR: resources, ORVANE_GITHUB_RAW_URL: github.url, ORVANE_MCP_REGISTRY_URL: github.url });
  browser = await launchChromium();
  page = await browser.newPage({ viewport: SIZES[0] });
  await standBetween(
    page,
    (message, toPage) => {
      if (message.kind !== 'invoke' || message.cmd !== 'agent_package_list') return;
      if (!holdPackages || !packagesAnswer) return void packageCalls.add(message.id);
      heldPackages.push(() => toPage({ ...packagesAnswer, id: message.id }));
      return true;
    },
    (message) => {
      if (!packageCalls.delete(message.id)) return;
      const { id: _id, ...answer } = message;
      packagesAnswer = answer;
    },
  );
  await withProbe(page);
  await open('/plugins');
}, 120_000);

afterAll(async () => {
  await page?.close();
  await browser?.close();
  await backend?.stop();
  await github?.close();
  if (root) await rm(root, { recursive: true, force: true });
});

describe('plugins page', () => {
  it('lists MCP servers and skills without a market snapshot, per filter, and shows a failing refresh', async () => {
    await expect.poll(() => page.locator('[data-testid=plugins-sync]').innerText(), { timeout: 30_000 }).toBe('插件市场尚未同步');
    // Without an agent runtime only the agent packages cannot be listed.
    expect(await page.locator('[data-testid^=plugins-failure]').evaluateAll((e) => e.map((x) => x.getAttribute('data-testid')))).toEqual([
      'plugins-failure-packages',
    ]);
    expect(await row('mcp:context7').count()).toBe(1);
    expect(await page.locator('[data-testid=plugin-row][data-kind=skill]').count()).toBeGreaterThan(0);
    for (const filter of ['all', 'mcp', 'skill', 'installed']) {
      await page.click(`[data-testid=plugins-filter-${filter}]`);
      await expect.poll(() => page.evaluate(() => location.hash)).toBe(filter === 'all' ? '#/plugins' : `#/plugins?filter=${filter}`);
      await picture(`list-${filter}`, page.locator(filter === 'installed' ? '[data-testid=plugins-empty]' : '[data-testid=plugins-list]'), [SIZES[0]]);
    }
    await page.click('[data-testid=plugins-filter-all]');
    await page.fill('[data-testid=plugins-search]', 'context7');
    await expect.poll(() => rows().count()).toBe(1);
    await page.fill('[data-testid=plugins-search]', '');

    await page.setViewportSize(SIZES[1]);
    await pictureRefreshFailure();
  }, 300_000);

  it('imports a .mcp.json through its preview, enables the reference server with a secret and lists its tools', async () => {
    await open('/plugins?filter=mcp');
    await page.click('[data-testid=plugins-import]');
    const dialog = page.locator('[data-testid=mcp-import-dialog]');
    await page.fill('[data-testid=import-json]', '{"mcpServers": {"everything": ');
    await page.click('[data-testid=import-preview-button]');
    await dialog.locator('[data-testid=import-fault]').waitFor();
    // Launchers of their own: a command named "node" would ask for the managed Node runtime.
    const everything = path.join(root, 'everything-mcp');
    const broken = path.join(root, 'broken-mcp');
    await writeFile(everything, `#!/bin/sh\nexec "${process.execPath}" "${EVERYTHING}" "$@"\n`, { mode: 0o755 });
    await writeFile(broken, '#!/bin/sh\nexit 3\n', { mode: 0o755 });
    const mcpJson = {
      mcpServers: {
        everything: { command: everything, args: ['stdio'], env: { API_TOKEN: '${API_TOKEN}' } },
        broken: { command: broken, args: [] },
      },
    };
    await page.fill('[data-testid=import-json]', JSON.stringify(mcpJson, null, 2));
    await page.click('[data-testid=import-preview-button]');
    await expect.poll(() => dialog.locator('[data-testid=import-server]').count()).toBe(2);
    const preview = await dialog.innerText();
    expect(preview).toContain('API_TOKEN');
    expect(preview).toContain(`${everything} stdio`);
    await picture('import-preview', dialog.locator('[data-testid=import-preview]'));

    await page.click('[data-testid=import-apply]');
    const results = dialog.locator('[data-testid=import-results] li');
    await expect.poll(() => results.count(), { timeout: 60_000 }).toBe(2);
    expect(await dialog.locator('[data-status=needs_config]').innerText()).toContain('everything');
    expect(await dialog.locator('[data-status=failed] code').innerText()).toMatch(/^OVX-MCP-600\d$/);
    await page.click('[data-testid=import-done]');
    await expect.poll(() => stateOf('mcp:everything')).toBe('needs_config');
    await expect.poll(() => stateOf('mcp:broken')).toBe('failed');

    await row('mcp:everything').locator('[data-testid=plugin-action][data-action=configure]').click();
    const form = page.locator('[data-testid=mcp-config-form]');
    await form.waitFor();
    const secret = page.locator('[data-testid=mcp-input-API_TOKEN]');
    expect(await secret.getAttribute('type')).toBe('password');
    await secret.fill(SECRET);
    await picture('configure', page.locator('[data-testid=mcp-configure]'));
    await page.click('[data-testid=mcp-enable]');
    await page.locator('[data-testid=mcp-tool]').first().waitFor({ timeout: 60_000 });
    expect(await page.locator('.plugin-detail__head [data-testid=plugin-state]').getAttribute('data-state')).toBe('enabled');
    const tools = await page.locator('[data-testid=mcp-tool] code').allInnerTexts();
    expect(tools).toContain('mcp__everything__echo');
    expect(await secret.inputValue()).toBe('');
    await page.$eval('.main', (main) => main.scrollTo(0, 0));
    await picture('detail-mcp', page.locator('[data-testid=mcp-tools]'));

    // In the Secret Service, and nowhere in an answer, the page's state, a file or a log line.
    await page.evaluate(await adapterScript());
    const stored = execFileSync('secret-tool', ['lookup', 'service', 'orvane.mcp', 'account', 'mcp:everything:API_TOKEN']).toString();
    expect(stored).toBe(SECRET);
    const answers = JSON.stringify(await call(page, 'mcp_market_list_configured').catch(() => null));
    const draft = JSON.stringify(await call(page, 'mcp_plugin_get_config_draft', { pluginId: 'everything' }));
    const state = await page.evaluate(() => document.documentElement.outerHTML + JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }));
    for (const [where, text] of [['answers', answers + draft], ['page state', state], ['files and logs', await everythingWritten()]])
      expect(text.includes(SECRET), where).toBe(false);

    // Exported through the save chooser: both servers, the secret only as its placeholder.
    await open('/plugins?filter=mcp');
    await page.click('[data-testid=plugins-export]');
    const chooser = page.locator('[data-testid=path-chooser][data-mode=save]');
    await chooser.waitFor({ timeout: 30_000 });
    expect(await chooser.locator('[data-testid=path-chooser-name]').inputValue()).toBe('mcp.json');
    await chooser.locator('[data-testid=path-chooser-input]').fill(`${root}/`);
    const exported = path.join(root, 'mcp.json');
    await expect.poll(() => chooser.locator('[data-testid=path-chooser-status]').innerText()).toBe(exported);
    await chooser.locator('[data-testid=path-chooser-choose]').click();
    await expect.poll(() => readFile(exported, 'utf8').catch(() => ''), { timeout: 30_000 }).toContain('"broken"');
    const document = JSON.parse(await readFile(exported, 'utf8'));
    expect(Object.keys(document.mcpServers).sort()).toEqual(['broken', 'everything']);
    expect(JSON.stringify(document).includes(SECRET)).toBe(false);
  }, 300_000);

  it('tests an imported server on its own launch, shows its command, follows enable and disable at once and exports its variables by name', async () => {
    const launcher = path.join(root, 'literal-mcp');
    await writeFile(launcher, `#!/bin/sh\nexec "${process.execPath}" "${EVERYTHING}" "$@"\n`, { mode: 0o755 });
    const LITERAL = 'sk-literal-e2e-never-exported-91c0';
    await open('/plugins?filter=mcp');
    await page.evaluate(await adapterScript());
    const preview = await call(page, 'mcp_config_prepare_import', {
      request: { source: { kind: 'json', mcpJson: JSON.stringify({ mcpServers: { literal: { command: launcher, args: ['stdio'], env: { API_KEY: LITERAL } } } }) }, origin: 'plugin' },
    });
    const [applied] = await call(page, 'mcp_config_apply_import', { previewId: preview.previewId });
    expect(applied.status).toBe('enabled');

    await open('/plugins/mcp%3Aliteral');
    const head = page.locator('.plugin-detail__head');
    const chip = head.locator('[data-testid=plugin-state]');
    await expect.poll(() => chip.getAttribute('data-state')).toBe('enabled');
    // Its launch, its secret by name only, and who it comes from, in the page's words.
    const facts = page.locator('.plugins-facts');
    await expect.poll(() => facts.innerText()).toContain(`${launcher} stdio`);
    expect(await page.locator('[data-testid=plugin-provider]').innerText()).toBe('从 .mcp.json 导入');
    expect(await page.locator('[data-testid=plugin-description]').innerText()).toBe('从标准 .mcp.json 配置导入的 MCP 服务。');

    await page.click('[data-testid=mcp-test]');
    const result = page.locator('[data-testid=mcp-test-result]');
    await expect.poll(() => result.getAttribute('data-status'), { timeout: 60_000 }).toBe('ready');
    expect(await result.innerText()).toBe('连接成功：服务已应答，提供 13 个工具。');
    // Its variable by name only (it comes with the draft, after the facts).
    await expect.poll(() => page.locator('[data-testid=mcp-env]').innerText()).toBe('API_KEY=${API_KEY}');
    // The page ends with the test among its recent events (they come after the answer).
    await page.locator('.plugins-events__time').first().waitFor();
    await picture('detail-imported', page.locator('[data-testid=mcp-test-result]'), SIZES, true);

    // The chip follows the command's answer while the agent packages are still listing.
    holdPackages = true;
    await page.click('[data-testid=mcp-disable]');
    await expect.poll(() => chip.getAttribute('data-state'), { timeout: 30_000 }).toBe('installed');
    expect(heldPackages.length).toBeGreaterThan(0);
    const tools = page.locator('[data-testid=mcp-tools]');
    if (await tools.count()) expect(await tools.locator('[data-testid=mcp-tools-unavailable]').count()).toBe(1);
    await page.click('[data-testid=mcp-enable]');
    await expect.poll(() => chip.getAttribute('data-state'), { timeout: 60_000 }).toBe('enabled');
    expect(await page.locator('[data-testid=mcp-tools-unavailable]').count()).toBe(0);
    releasePackages();

    // Exported: the variable by its placeholder, never its value.
    await open('/plugins?filter=mcp');
    await page.click('[data-testid=plugins-export]');
    const chooser = page.locator('[data-testid=path-chooser][data-mode=save]');
    await chooser.waitFor({ timeout: 30_000 });
    const folder = path.join(root, 'export-literal');
    await mkdir(folder);
    await chooser.locator('[data-testid=path-chooser-input]').fill(`${folder}/`);
    await expect.poll(() => chooser.locator('[data-testid=path-chooser-status]').innerText()).toBe(path.join(folder, 'mcp.json'));
    await chooser.locator('[data-testid=path-chooser-choose]').click();
    const exported = path.join(folder, 'mcp.json');
    await expect.poll(() => readFile(exported, 'utf8').catch(() => ''), { timeout: 30_000 }).toContain('"literal"');
    const text = await readFile(exported, 'utf8');
    expect(JSON.parse(text).mcpServers.literal.env).toEqual({ API_KEY: '${API_KEY}' });
    expect(text.includes(LITERAL)).toBe(false);

    // Its variable imported again is asked for; one server is counted as one.
    // (The whole exported file is refused by the import: its "url": null
    // beside "command" counts as a conflict.)
    await useLocale('en-US');
    await page.click('[data-testid=plugins-import]');
    await page.fill('[data-testid=import-json]', JSON.stringify({ mcpServers: { again: { command: launcher, env: JSON.parse(text).mcpServers.literal.env } } }));
    await page.click('[data-testid=import-preview-button]');
    const dialog = page.locator('[data-testid=mcp-import-dialog]');
    await dialog.locator('[data-testid=import-server]').waitFor();
    expect(await dialog.innerText()).toContain('1 MCP server will be imported.');
    expect(await dialog.innerText()).toContain('Still to fill in after the import: API_KEY');
    await page.click('[data-testid=import-discard]');
    await page.keyboard.press('Escape');
    await useLocale('zh-CN');
  }, 300_000);

  it('offers one install on a catalogue detail page and describes the built-in catalogue in the page language', async () => {
    await open('/plugins/mcp%3Acontext7');
    const installs = page.locator('[data-testid=plugin-detail] button', { hasText: /^(安装|Install)$/ });
    await expect.poll(() => installs.count()).toBe(1);
    await expect.poll(() => page.locator('[data-testid=plugin-description]').innerText()).toBe('把最新开发文档和代码示例接给 Orvane，适合写代码和查 API。');
    await useLocale('en-US');
    expect(await installs.count()).toBe(1);
    expect(await page.locator('[data-testid=plugin-description]').innerText()).toBe(
      'Brings up-to-date developer documentation and code examples to Orvane, for writing code and looking up APIs.',
    );
    await open('/plugins/mcp%3Adingtalk');
    await useLocale('en-US');
    const title = page.locator('.plugin-detail__head h1');
    await expect.poll(() => title.innerText()).toBe('DingTalk');
    await useLocale('zh-CN');
    await expect.poll(() => title.innerText()).toBe('钉钉');
    await open('/plugins/mcp%3Acontext7');
    await picture('detail-catalogue', page.locator('[data-testid=mcp-configure]'));
  }, 120_000);

  it('shows the failure code of a server that fails to enable and keeps it failed after a reload', async () => {
    await open('/plugins/mcp%3Abroken');
    await page.click('[data-testid=mcp-enable]');
    const fault = page.locator('[data-testid=mcp-enable-fault]');
    await fault.waitFor({ timeout: 60_000 });
    expect(await fault.getAttribute('data-code')).toMatch(/^OVX-MCP-600\d$/);
    await picture('enable-failure', fault);
    await open('/plugins?filter=mcp');
    await expect.poll(() => stateOf('mcp:broken')).toBe('failed');
  }, 300_000);

  it('syncs the market, installs a bundle from it and removes it', async () => {
    github.failCommits(null);
    await open('/plugins');
    await page.click('[data-testid=plugins-refresh]');
    await row('bundle:slide-helper@openai-curated').waitFor({ timeout: 60_000 });
    await expect.poll(() => page.locator('[data-testid=plugins-sync]').innerText()).toMatch(/^上次同步：/);
    await row('bundle:slide-helper@openai-curated').locator('[data-testid=plugin-action][data-action=install]').click();
    await page.locator('[data-testid=bundle-install-confirm]:not([disabled])').click();
    await expect.poll(() => stateOf('bundle:slide-helper@openai-curated'), { timeout: 60_000 }).toBe('disabled');
    await row('bundle:slide-helper@openai-curated').locator('[data-testid=plugin-action][data-action=enable]').click();
    await expect.poll(() => stateOf('bundle:slide-helper@openai-curated'), { timeout: 60_000 }).toBe('enabled');
    await row('bundle:slide-helper@openai-curated').locator('[data-testid=plugin-open]').click();
    await page.locator('[data-testid=bundle-readme] .reply-markdown').waitFor({ timeout: 30_000 });
    expect(await page.locator('[data-testid=bundle-readme]').innerText()).toContain('Turns meeting notes into slides.');
    await picture('detail-bundle', page.locator('[data-testid=bundle-components]'));
    await page.click('[data-testid=bundle-uninstall]');
    await page.click('[data-testid=plugins-confirm-ok]');
    await page.locator('[data-testid=plugins-page]').waitFor({ timeout: 60_000 });
    await expect.poll(() => stateOf('bundle:slide-helper@openai-curated')).toBe('not_installed');
    // Back on the list within the same page life: the time of the refresh is still shown.
    expect(await page.locator('[data-testid=plugins-sync]').innerText()).toMatch(/^上次同步：/);
  }, 300_000);

  it('creates a skill, and approves and reverts a skill change', async () => {
    await open('/plugins?filter=skill');
    await page.click('[data-testid=plugins-add]');
    await page.click('[data-testid=plugins-add-skill]');
    await page.fill('[data-testid=skill-name]', 'Trip checklist');
    await page.fill('[data-testid=skill-description]', 'Packing lists for work trips');
    await page.click('[data-testid=skill-create-confirm]');
    await page.locator('[data-testid=plugin-detail][data-route-id="skill:Trip checklist"]').waitFor({ timeout: 30_000 });

    // A change proposed by an import of a Hermes folder: one new skill to review.
    const hermes = path.join(root, 'hermes');
    await mkdir(path.join(hermes, 'skills', 'standup-notes'), { recursive: true });
    await writeFile(path.join(hermes, 'USER.md'), '');
    await writeFile(path.join(hermes, 'MEMORY.md'), '');
    await writeFile(
      path.join(hermes, 'skills', 'standup-notes', 'SKILL.md'),
      '---\nname: standup-notes\ndescription: Daily stand-up notes\n---\n# Stand-up notes\n\nWrite three lines: done, next, blocked.\n',
    );
    await page.evaluate(await adapterScript());
    await call(page, 'memory_v2_import_hermes', { path: hermes });
    await open('/plugins?filter=skill');
    const candidate = page.locator('[data-testid=skill-candidate][data-status=pending]');
    await candidate.waitFor({ timeout: 30_000 });
    await candidate.locator('[data-testid=candidate-diff-toggle]').click();
    expect(await candidate.locator('[data-testid=candidate-diff]').innerText()).toContain('Write three lines');
    await picture('review', page.locator('[data-testid=skill-review]'));
    await candidate.locator('[data-testid=candidate-approve]').click();
    await row('skill:standup-notes').waitFor({ timeout: 30_000 });
    await page.locator('[data-testid=skill-candidate][data-status=approved] [data-testid=candidate-revert]').click();
    await expect.poll(() => row('skill:standup-notes').count(), { timeout: 30_000 }).toBe(0);
    expect(await row('skill:Trip checklist').count()).toBe(1);
  }, 300_000);

  it('redirects the old paths into the list and highlights the plugins rail item', async () => {
    for (const [from, filter] of [
      ['/skills', 'skill'],
      ['/adapters', 'mcp'],
      ['/tool-plugins', 'installed'],
    ]) {
      await open(from);
      await expect.poll(() => page.evaluate(() => location.hash)).toBe(`#/plugins?filter=${filter}`);
      expect(await page.locator(`[data-testid=plugins-filter-${filter}]`).getAttribute('aria-selected')).toBe('true');
      expect(await page.locator('[data-testid=rail-plugins]').getAttribute('aria-current')).toBe('page');
    }
  }, 120_000);
});

// A refresh while GitHub fails: its fault as a toast, and the market still never synced.
async function pictureRefreshFailure(): Promise<void> {
  for (const locale of LOCALES) {
    await useLocale(locale);
    await closeToasts(page);
    await page.click('[data-testid=plugins-refresh]');
    await page.locator('[data-testid=toast][data-code=OVX-CORE-9001]').first().waitFor({ timeout: 30_000 });
    await expect.poll(() => page.locator('[data-testid=plugins-refresh]').isDisabled()).toBe(false);
    expect(await page.locator('[data-testid=plugins-sync]').innerText()).toBe(locale === 'zh-CN' ? '插件市场尚未同步' : 'Plugin market never synced');
    await checkText(page, locale, ['[data-market-text]', '[data-outside-text]', 'code']);
    await matchReference(page, `plugins-refresh-failure-${locale}-${SIZES[1].width}x${SIZES[1].height}.png`, [
      page.locator('.llm-status'),
      page.locator('.toast__meta'),
      page.locator('.fault-notice__code'),
    ]);
    await closeToasts(page);
  }
  await useLocale('zh-CN');
  await page.setViewportSize(SIZES[0]);
}
