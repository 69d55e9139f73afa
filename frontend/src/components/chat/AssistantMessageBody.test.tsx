// @vitest-environment happy-dom
import JSZip from 'jszip';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { backendFault, createFakeShell } from '../../test/fakeShell';
import { click, mount, settle, type Mounted } from '../../test/render';

const fake = createFakeShell();
const opened: string[] = [];
vi.mock('../../shell', async (load) => ({
  ...(await load<typeof import('../../shell')>()),
  invoke: (cmd: string, args?: Record<string, unknown>) => fake.invoke(cmd, args),
  openUrl: async (url: string) => void opened.push(url),
}));

const { AssistantMessageBody } = await import('./AssistantMessageBody');
const { useToastStore } = await import('../../stores/toastStore');

let mounted: Mounted | null = null;
let clipboard: string[] = [];
beforeEach(() => {
  fake.reset();
  opened.length = 0;
  clipboard = [];
  useToastStore.setState({ toasts: [] });
  Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (t: string) => void clipboard.push(t) } });
});
afterEach(() => {
  mounted?.unmount();
  mounted = null;
});

const $ = (selector: string) => mounted!.container.querySelector(selector);

// The Markdown road is its own chunk: wait until it has loaded and drawn.
async function markdownShown(): Promise<void> {
  const deadline = Date.now() + 15_000;
  while (!$('.reply-markdown') && Date.now() < deadline) await settle();
  expect($('.reply-markdown')).not.toBeNull();
}

describe('assistant message body', () => {
  it('draws the block road with a code-styled local link that opens at its line and column', async () => {
    fake.on('open_local_reference', null);
    mounted = await mount(<AssistantMessageBody content={'# Plan\nSee `/home/a/x.ts:12:3` now.\n\n```mermaid\ngraph TD\n```'} />);
    expect($('[data-testid=assistant-body]')!.getAttribute('data-road')).toBe('blocks');
    expect($('.reply-code__language')!.textContent).toBe('mermaid');
    const link = $('a.reply-link--code')!;
    expect(link.getAttribute('title')).toBe('/home/a/x.ts:12:3');
    await click(link);
    await settle();
    expect(fake.calls).toEqual([{ cmd: 'open_local_reference', args: { path: '/home/a/x.ts', line: 12, column: 3 } }]);
  });

  it('shows the first refusal once both openers refused a path', async () => {
    fake.on('open_local_reference', () => Promise.reject(backendFault('OVX-FILE-4001'))).on('open_local_path', () => Promise.reject(backendFault('OVX-FILE-4002')));
    mounted = await mount(<AssistantMessageBody content="Open /home/a/report.pdf please" />);
    await click($('a.reply-link'));
    await settle();
    expect(fake.names()).toEqual(['open_local_reference', 'open_local_path']);
    expect(useToastStore.getState().toasts.map((t) => t.fault?.code)).toEqual(['OVX-FILE-4001']);
  });

  it.each([
    ['https goes to the system browser', '[a](https://a.dev/x)', ['https://a.dev/x']],
    ['another scheme is not opened', '[a](ftp://a.dev/x)', []],
  ])('%s', async (_name, content, urls) => {
    const windowOpen = vi.spyOn(window, 'open').mockImplementation(() => null);
    mounted = await mount(<AssistantMessageBody content={content} />);
    await click($('a.reply-link'));
    expect(opened).toEqual(urls);
    expect(windowOpen).not.toHaveBeenCalled();
    windowOpen.mockRestore();
  });

  it('draws the Markdown road with math, tables, tasks, images as links and no raw script', async () => {
    const content = [
      '## Area ~~old~~',
      'Area $x^2$ and \\(a\\); costs $5 and $10.',
      '$$',
      '\\frac{1}{2}',
      '$$',
      '- [x] done',
      '![cat](https://a.dev/cat.png)',
      '| a | b |',
      '|---|---|',
      '| `/home/a/y.md` | 2 |',
      '<script>alert(1)</script><b>bold</b>',
    ].join('\n');
    mounted = await mount(<AssistantMessageBody content={content} />);
    await markdownShown();
    expect($('[data-testid=assistant-body]')!.getAttribute('data-road')).toBe('markdown');
    expect(mounted.container.querySelectorAll('.katex')).toHaveLength(3);
    expect(mounted.container.querySelectorAll('.reply-math-display .katex-display')).toHaveLength(1);
    // The typesetter's layout survives as style properties.
    expect(mounted.container.querySelector<HTMLElement>('.katex .strut')!.style.height).not.toBe('');
    expect($('.reply-body')!.textContent).toContain('costs $5 and $10.');
    expect($('del')!.textContent).toBe('old');
    expect($('input.reply-task')!.hasAttribute('checked')).toBe(true);
    expect($('img')).toBeNull();
    expect([...mounted.container.querySelectorAll('a.reply-link')].map((a) => a.textContent)).toEqual(['cat', '/home/a/y.md']);
    expect($('script')).toBeNull();
    expect($('b')!.textContent).toBe('bold');
  });

  it('while streaming a link without its target yet is its plain label', async () => {
    mounted = await mount(<AssistantMessageBody content="an *emphasis* and [label](https://a.d" streaming />);
    await markdownShown();
    expect($('a')).toBeNull();
    expect($('.reply-body')!.textContent).toContain('label');
  });

  it('rates, and clicking the active rating clears it', async () => {
    const change = vi.fn();
    mounted = await mount(<AssistantMessageBody content="ok" feedback="up" onFeedbackChange={change} />);
    const [like, dislike] = [...mounted.container.querySelectorAll('button[aria-pressed]')];
    expect(like.getAttribute('aria-pressed')).toBe('true');
    await click(like);
    await click(dislike);
    expect(change.mock.calls).toEqual([[null], ['down']]);
  });

  it('copies the reply without its hidden fences, Sources kept', async () => {
    const content = 'Answer\n```orvane-inquiry\n{"q":1}\n```\nSources:\n- [A](https://a.dev)';
    mounted = await mount(<AssistantMessageBody content={content} />);
    expect($('[data-testid=assistant-body]')!.textContent).toBe('Answer');
    expect($('[data-testid=reply-sources] a')!.textContent).toBe('A');
    await click($('button[aria-label="复制答复"]'));
    await settle();
    expect(clipboard).toEqual(['Answer\nSources:\n- [A](https://a.dev)']);
    expect($('button[aria-label="已复制"]')).not.toBeNull();
  });

  it('exports to the save command and a failure becomes a toast', async () => {
    fake.on('export_save_files', true);
    const stored = [
      { type: 'paragraph', segments: [{ type: 'text', text: 'Hello ' }, { type: 'code', text: 'x' }] },
      { type: 'code_block', language: 'orvane-workflow', code: 'hidden' },
    ];
    mounted = await mount(<AssistantMessageBody content={'Hello `x`\n```orvane-workflow\nhidden\n```'} contentBlocks={stored} />);
    await click($('button[data-format=docx]'));
    await vi.waitFor(() => expect(fake.names()).toEqual(['export_save_files']), { timeout: 10_000 });
    const [file] = fake.calls[0].args.files as { filename: string; bytesBase64: string }[];
    expect(file.filename).toBe('Hello-`x`.docx');
    const bytes = Uint8Array.from(atob(file.bytesBase64), (c) => c.charCodeAt(0));
    const xml = await (await JSZip.loadAsync(bytes)).file('word/document.xml')!.async('string');
    expect(xml).toContain('Hello x');
    expect(xml).not.toContain('hidden');
    await vi.waitFor(() => expect($('button[data-format=pdf]')!.hasAttribute('disabled')).toBe(false));
    fake.on('export_save_files', () => Promise.reject(backendFault('OVX-FILE-4001')));
    await click($('button[data-format=xlsx]'));
    // The saved docx's success toast is already there: wait for the failure's own.
    await vi.waitFor(() => expect(useToastStore.getState().toasts.map((toast) => toast.fault?.code)).toContain('OVX-FILE-4001'), {
      timeout: 10_000,
    });
    await vi.waitFor(() => expect($('button[data-format=pdf]')!.hasAttribute('disabled')).toBe(false));
  }, 30_000);

  it('numbers claims and opens the true-source drawer', async () => {
    const summary = {
      sourceCount: 1,
      claimCount: 1,
      verifiedClaimCount: 1,
      claims: [{ claimId: 'c1', text: 'Sky is blue.', verdict: 'source_changed' as const, references: [{ referenceId: 'r1', title: 'Atlas' }] }],
    };
    fake.on('true_sources_record_feedback', null).on('true_sources_resolve_reference', () => Promise.reject(backendFault('OVX-CORE-9001')));
    mounted = await mount(<AssistantMessageBody content="Sky is blue." trueSourceSummary={summary} />);
    expect($('[data-testid=assistant-body]')!.textContent).toBe('Sky is blue. [1]');
    await click($('button[aria-label="查看 1 个真实来源"]'));
    expect(document.querySelector('.true-sources__changed')).not.toBeNull();
    await click([...document.querySelectorAll('.true-sources button')].find((b) => b.textContent === '重新核验'));
    await settle();
    expect(useToastStore.getState().toasts).toHaveLength(1);
    const report = document.querySelector('.true-sources__report')!;
    await click(report);
    await settle();
    expect(report.textContent).toBe('已记录');
    expect(report.hasAttribute('disabled')).toBe(true);
    await click(document.querySelector('.true-sources__backdrop'));
    expect(document.querySelector('[data-testid=true-sources]')).toBeNull();
  });
});
