// The locale sweep: every route of the page's route table, in both languages,
// with a conversation, a workflow, a node, an MCP server and a memory entry
// present (made through the real commands), read as a user sees it. It fails
// on a text key or "{{" left showing, on Chinese in the English page's own
// texts, on English words in the Chinese page's own texts (outside a short
// list of names), on an ISO timestamp, and on a label cut short. Texts that
// come from outside (a user's names, a market's texts, model and file names)
// are marked `data-outside-text` in the markup and skipped. Each screen is
// kept as a picture under e2e-screenshots/locale-sweep.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { mkdir, mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openChat, READY_MS, script, send, useAgentScene, type Wire } from './agentScene';
import { SCREENSHOT_DIR } from './harness';
import { useLocale } from './pictures';
import zhCN from '../src/i18n/locales/zh-CN.json';

useAgentScene();

const here = path.dirname(fileURLToPath(import.meta.url));
const EVERYTHING = path.resolve(here, '../../tests/mcp/peers/node_modules/@modelcontextprotocol/server-everything/dist/index.js');
const PICTURES = path.join(SCREENSHOT_DIR, 'locale-sweep');

// Names that stay as they are on the Chinese page: products, formats and
// protocols. "Workflow Builder" is the rail's fixed label in both languages.
const NAMES = [
  'Orvane Agent Runtime', 'Orvane', 'Workflow Builder', 'MCP', 'JSON', 'API', 'Key', 'URL', 'HTTP', 'HTTPS', 'SSE', 'OAuth', 'SQLite',
  'Python', 'pip', 'Node', 'Node.js', 'npm', 'npx', 'OfficeCLI', 'Office', 'PDF', 'PDFium', 'OCR', 'DOCX', 'XLSX', 'PPTX', 'HTML',
  'Markdown', 'Git', 'GitHub', 'Hermes', 'MEMORY.md', 'USER.md', 'Chrome', 'AI', 'LLM', 'OpenAI', 'Anthropic', 'Claude',
  'Codex', 'Pi', 'WeChat', 'Lark', 'Telegram', 'WhatsApp', 'ID', 'Token', 'stdio', 'EN', 'TOML', 'JavaScript',
  'UI', 'CLI', 'SDK', 'ms', 'KB', 'MB', 'GB', 'Agent', 'Google', 'cc-connect', '.mcp.json', 'Word', 'Excel', 'PowerPoint',
  'PPT', 'Skill', '.docx', '.xlsx', '.pptx',
  // The managed model's id, named inside the page's own option for it.
  'deepseek-chat',
];

const escape = (text: string) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const NAMES_LONGEST_FIRST = [...NAMES]
  .sort((a, b) => b.length - a.length)
  .map((name) => new RegExp(`(?<![A-Za-z])${escape(name)}(?![A-Za-z])`, 'g'));

// Findings in areas other changes own, tolerated until those changes arrive.
// Each names the routes, the kind, a text the finding contains and where it
// stands; an entry that matches nothing on any of its routes fails the sweep,
// so it is removed when its fix lands.
const KNOWN: Array<{ routes: string[]; kind: Kind; text: string; where: string }> = [];

type Kind = 'key' | 'chinese' | 'english' | 'iso-time' | 'cut';
interface Finding {
  route: string;
  locale: string;
  kind: Kind;
  text: string;
  where: string;
}

const namespaces = Object.keys(zhCN).join('|');
const KEY = new RegExp(`\\b(?:${namespaces})\\.[A-Za-z][\\w-]*(?:\\.[\\w-]+)*`, 'g');
// Chinese characters and punctuation; the full-width bar "｜" joins the
// Python runtime's labels in both languages.
const CHINESE = /[\u3400-\u9fff\u3000-\u303f\uff01-\uff5b\uff5d-\uff65]+/g;
const ISO_TIME = /\b\d{4}-\d{2}-\d{2}[T ]\d{2}:\d{2}/g;
const WORDS = /[A-Za-z][A-Za-z0-9.]*[A-Za-z0-9]/g;

// The route table, read from the page's own source, so a route added there is swept too.
async function routeTable(ids: { workflow: string; plugin: string }): Promise<string[]> {
  const app = await readFile(path.resolve(here, '../src/App.tsx'), 'utf8');
  const paths = [...app.matchAll(/<Route path="([^"]+)"/g)].map((m) => m[1]);
  expect(paths.length).toBeGreaterThan(20);
  const concrete = paths.flatMap((p): string[] => {
    if (p === '*') return ['/no/such/page'];
    if (p === '/onboarding/*') return ['/onboarding/welcome'];
    if (p === '/workflows/*') return ['/workflows/all', '/workflows/builder', `/workflows/${ids.workflow}/builder`];
    if (p === '/plugins/:pluginId') return [`/plugins/${ids.plugin}`];
    if (p === '/plugins') return ['/plugins', '/plugins?filter=mcp', '/plugins?filter=skill', '/plugins?filter=installed'];
    return [p];
  });
  const tabs = ['goals', 'reviews', 'confirmations', 'adapters'].map((tab) => `/workflows/builder?tab=${tab}`);
  return [...concrete, ...tabs];
}

// What the user reads on the screen: the visible texts and the tooltips,
// accessible names and placeholders of visible elements, less the texts
// marked as outside; and the labels drawn cut short.
function readScreen(): Array<{ kind: 'text' | 'cut'; text: string; where: string }> {
  const out: Array<{ kind: 'text' | 'cut'; text: string; where: string }> = [];
  const where = (el: Element) => {
    const id = el.closest('[data-testid]')?.getAttribute('data-testid');
    return `${el.tagName.toLowerCase()}${el.className && typeof el.className === 'string' ? '.' + el.className.trim().split(/\s+/).join('.') : ''}${id ? ` in [data-testid=${id}]` : ''}`;
  };
  const shown = (el: Element) => {
    const box = el.getBoundingClientRect();
    if (box.width === 0 || box.height === 0) return false;
    for (let e: Element | null = el; e; e = e.parentElement) {
      const style = getComputedStyle(e);
      if (style.visibility === 'hidden' || style.display === 'none' || style.opacity === '0') return false;
    }
    return true;
  };
  const skipped = (el: Element) => el.closest('[data-outside-text], script, style, noscript, svg') !== null;
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    const text = node.textContent?.trim();
    if (!el || !text || skipped(el) || !shown(el)) continue;
    out.push({ kind: 'text', text, where: where(el) });
  }
  // A closed list shows its chosen option only.
  for (const select of document.querySelectorAll('select')) {
    const chosen = select.selectedOptions[0];
    const text = chosen?.textContent?.trim();
    if (chosen && text && !skipped(chosen) && shown(select)) out.push({ kind: 'text', text, where: where(select) });
  }
  for (const el of document.querySelectorAll('[title], [aria-label], [placeholder], [alt]')) {
    if (skipped(el) || !shown(el)) continue;
    // An outside text shown inside the element may recur in its label ("Open canvas: <name>").
    const theirs = [...el.querySelectorAll('[data-outside-text]')].map((e) => e.textContent?.trim() ?? '').filter(Boolean);
    for (const name of ['title', 'aria-label', 'placeholder', 'alt']) {
      let text = el.getAttribute(name)?.trim();
      // A reason code may stand in a tooltip as its detail (`data-code` names it).
      if (name === 'title' && text === el.getAttribute('data-code')) continue;
      // The language switch's hint is in the language it switches to.
      if (name === 'title' && el.matches('[data-testid=lang-switch]')) continue;
      for (const outside of theirs) text = text?.split(outside).join(' ');
      if (text) out.push({ kind: 'text', text, where: `${where(el)} @${name}` });
    }
  }
  const labels = 'button, a, label, th, [role=tab], [role=button], [role=menuitem], [role=option], .chip, .tab, h1, h2, h3, h4';
  for (const el of document.querySelectorAll<HTMLElement>('*')) {
    if (el.clientWidth === 0 || skipped(el) || !shown(el) || !el.textContent?.trim()) continue;
    const style = getComputedStyle(el);
    const overflows = el.scrollWidth > el.clientWidth + 1;
    const clips = style.overflowX === 'hidden' || style.overflowX === 'clip';
    if (overflows && (style.textOverflow === 'ellipsis' || (el.matches(labels) && clips))) {
      out.push({ kind: 'cut', text: el.textContent.trim().slice(0, 80), where: where(el) });
    }
  }
  return out;
}

function check(route: string, locale: string, read: Array<{ kind: 'text' | 'cut'; text: string; where: string }>): Finding[] {
  const findings: Finding[] = [];
  const add = (kind: Kind, text: string, where: string) => findings.push({ route, locale, kind, text, where });
  for (const item of read) {
    if (item.kind === 'cut') {
      add('cut', item.text, item.where);
      continue;
    }
    const { text, where } = item;
    if (text.includes('{{')) add('key', text, where);
    for (const m of text.matchAll(KEY)) add('key', m[0], where);
    if (text.match(ISO_TIME)) add('iso-time', text, where);
    if (locale === 'en-US') for (const m of text.matchAll(CHINESE)) add('chinese', `${m[0]} (in "${text.slice(0, 80)}")`, where);
    // A Chinese sentence may name products and terms of art in Latin letters;
    // only a text with no Chinese in it is English chrome.
    if (locale === 'zh-CN' && !text.match(CHINESE)) {
      let rest = text;
      // Names first, the longest first, so "Workflow Builder" goes as one.
      for (const name of NAMES_LONGEST_FIRST) rest = rest.replace(name, ' ');
      // Version numbers ("0.5.1-rc.18"), fault codes and their references are no words.
      rest = rest.replace(/\b\d+(?:\.\d+)+(?:-[0-9A-Za-z.]+)?|\bOVX-[A-Z]+-\d{4}\b|\b[0-9A-F]{12}\b/g, ' ');
      for (const m of rest.matchAll(WORDS)) add('english', `${m[0]} (in "${text.slice(0, 80)}")`, where);
    }
  }
  return findings;
}

const tolerated = (f: Finding) =>
  KNOWN.findIndex((k) => k.routes.includes(f.route) && k.kind === f.kind && f.text.includes(k.text) && f.where.includes(k.where));

// Waits until every command the page sent has its answer and the page has been quiet a moment.
async function settle(wire: Wire): Promise<void> {
  const deadline = Date.now() + 15_000;
  let quietSince = Date.now();
  let seen = wire.invokes.length;
  while (Date.now() < deadline) {
    await wire.page.waitForTimeout(150);
    const open = wire.invokes.some((i) => !wire.answers.has(i.id) && Date.now() - i.at < 10_000);
    if (open || wire.invokes.length !== seen) {
      seen = wire.invokes.length;
      quietSince = Date.now();
    } else if (Date.now() - quietSince > 600) {
      break;
    }
  }
  await wire.page.evaluate(() => document.fonts.ready);
}

// What a route shows only after a click: a conversation, the full check's list of what did not pass.
const ACTIONS: Record<string, (page: Page) => Promise<void>> = {
  // The conversation itself, with its messages and their times.
  '/chat': async (page) => {
    await page.locator('[data-testid=session-row]', { hasText: '帮我写本周的周报' }).click();
    await page.locator('[data-testid=assistant-body]').first().waitFor();
  },
  '/settings/general': async (page) => {
    await page.click('[data-testid=full-check]');
    await page.locator('[data-testid=full-check-failures], [data-testid=full-check-result]:text-matches("通过|passed")').first().waitFor({ timeout: 90_000 });
    await page.locator('[data-testid=settings-section-runtime]').scrollIntoViewIfNeeded();
  },
};

const probe = (page: Page, cmd: string, args: Record<string, unknown> = {}) =>
  page.evaluate(([c, a]) => (window as any).__orvaneProbe.invokeCommand(c, a), [cmd, args] as const).catch((e) => {
    throw new Error(`${cmd}: ${JSON.stringify(e)}`);
  });

// The things a user has made, through the real commands: a conversation with
// its reply, a workflow, a node, an MCP server and a memory entry.
async function furnish(wire: Wire): Promise<{ workflow: string; plugin: string }> {
  const { page } = wire;
  await script([{ content: ['这是本周的周报草稿。'] }]);
  await send(page, '帮我写本周的周报');
  await wire.settled();

  const workflow = await probe(page, 'workflow_create_template', {
    name: '月结对账',
    description: '每月核对银行流水',
    draftDocument: {
      name: '月结对账',
      description: '每月核对银行流水',
      nodes: [
        { id: 'collect', label: '收集流水', type: 'tool', sub: 'read_files' },
        { id: 'match', label: '逐笔核对', type: 'agent' },
      ],
      connections: [{ from: 'collect', to: 'match' }],
      settings: {},
      tests: [],
      openQuestions: [],
    },
    sourceChatSessionId: null,
  });

  const stamp = new Date().toISOString();
  await probe(page, 'save_user_node', {
    manifest: {
      id: 'amount-doubler', name: '金额翻倍', version: '0.1.0', kind: 'script',
      source: 'export default function run(input) { return { amount: input.amount * 2 }; }',
      inputs_schema: { type: 'object' }, outputs_schema: { type: 'object' }, description: '把金额翻倍',
      generated_by: 'sweep', confirmed_by_user: false, enabled: false, created_at: stamp, updated_at: stamp,
    },
  });

  const mcpJson = JSON.stringify({ mcpServers: { everything: { command: 'node', args: [EVERYTHING] } } });
  const preview = await probe(page, 'mcp_config_prepare_import', { request: { source: { kind: 'json', mcpJson }, origin: 'plugin' } });
  await probe(page, 'mcp_config_apply_import', { previewId: preview.previewId });

  const hermes = await mkdtemp(path.join(tmpdir(), 'orvane-sweep-hermes-'));
  await writeFile(path.join(hermes, 'USER.md'), '- 喜欢简洁的回答\n');
  await writeFile(path.join(hermes, 'MEMORY.md'), '- 周报每周五发出\n');
  await probe(page, 'memory_v2_import_hermes', { path: hermes });
  const candidates = (await probe(page, 'memory_v2_list_candidates')) as Array<{ id: string }>;
  await probe(page, 'memory_v2_approve_candidates', { ids: candidates.slice(0, 1).map((c) => c.id) });
  return { workflow, plugin: 'everything' };
}

describe('the model services page', () => {
  it('lists an account\'s models at once, aligns its enabled box, and says the managed model needs a sign-in', async () => {
    const wire = await openChat({ width: 1280, height: 800 }, 'zh-CN');
    const { page } = wire;
    await page.evaluate(() => (location.hash = '/settings/providers'));
    const account = page.locator('[data-testid^=provider-account-]').first();
    await account.waitFor();
    // Without pressing "获取模型列表": the stored default's model and those the provider lists.
    const models = account.locator('[data-testid=provider-test-model] option');
    await expect.poll(() => models.allInnerTexts()).toEqual(['fake-model', 'fake-model-large']);
    expect(wire.invokes.filter((i) => i.cmd === 'llm_provider_models')).toHaveLength(1);
    const managed = page.locator('[data-testid=default-route-select] option', { hasText: 'Orvane' });
    expect(await managed.innerText()).toBe('Orvane 托管 · deepseek-chat（需要登录）');

    await account.locator('[data-testid=provider-edit]').click();
    const form = page.locator('[data-testid=provider-form]');
    const box = await form.locator('[data-testid=provider-field-enabled]').boundingBox();
    const field = await form.locator('[data-testid=provider-field-displayName]').boundingBox();
    const label = await form.locator('.settings-row', { has: page.locator('[data-testid=provider-field-enabled]') }).locator('.settings-row__label').boundingBox();
    // The box starts where the fields start, on the line of its label.
    expect(Math.abs(box!.x - field!.x)).toBeLessThanOrEqual(2);
    expect(Math.abs(box!.y + box!.height / 2 - (label!.y + label!.height / 2))).toBeLessThanOrEqual(4);
    await page.screenshot({ path: path.join(PICTURES, 'model-services-form-zh-CN.png') });
    await page.close();
  }, READY_MS);
});

describe('the locale sweep', () => {
  it('reads every route in both languages without keys, the other language, ISO times or cut labels', async () => {
    const wire = await openChat({ width: 1280, height: 800 }, 'zh-CN');
    const { page } = wire;
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    const ids = await furnish(wire);
    const routes = await routeTable(ids);
    await mkdir(PICTURES, { recursive: true });

    const findings: Finding[] = [];
    for (const locale of ['zh-CN', 'en-US']) {
      for (const route of routes) {
        await page.evaluate((r) => (location.hash = r), route);
        await settle(wire);
        // The language switch of the shell or of the sign-in frame.
        if ((await page.getAttribute('html', 'lang')) !== locale) {
          await useLocale(page, locale);
          await settle(wire);
        }
        await ACTIONS[route]?.(page);
        const label = route.replace(ids.workflow, ':workflowId');
        const slug = label.replace(/[^A-Za-z0-9]+/g, '-').replace(/^-|-$/g, '') || 'root';
        await page.screenshot({ path: path.join(PICTURES, `${slug}-${locale}.png`), animations: 'disabled', caret: 'hide' });
        findings.push(...check(label, locale, await page.evaluate(readScreen)));
      }
    }

    const unexpected = findings.filter((f) => tolerated(f) === -1);
    const stale = KNOWN.filter((_, i) => !findings.some((f) => tolerated(f) === i));
    const list = (fs: Finding[]) => fs.map((f) => `${f.locale} ${f.route} [${f.kind}] ${f.text} — ${f.where}`).join('\n');
    expect(list(unexpected), 'findings on the swept screens').toBe('');
    expect(stale, 'tolerated findings that no longer occur: remove them from KNOWN').toEqual([]);
    expect(errors).toEqual([]);
  }, READY_MS + 240_000);
});
