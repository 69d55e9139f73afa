// Generated UI artifacts on the real back end (the scene of agentScene.ts):
// an answer of the real agent gets artifacts made with `ui_artifact_create`
// and `ui_artifact_put_data`; the page shows its card under the answer and
// the workspace drawing all 23 kinds, pictured in both languages and sizes
// and checked for scrolling, clipping, raw keys and policy violations.

import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { archiveAll, backendCall, execution, openChat, READY_MS, runsOf, script, send, useAgentScene } from './agentScene';
import { LOCALES, picture, SIZES, type Size } from './chatPictures';
import { checkText, inside, matchReference } from './pictures';

useAgentScene();

type Locale = (typeof LOCALES)[number];
const words = {
  'zh-CN': {
    ask: '汇总本月销售',
    reply: '本月销售已汇总。',
    title: '本月销售工作台',
    summary: '区域销售、风险与待办',
    overview: '概览', detail: '明细', revenue: '收入', orders: '订单', margin: '毛利率',
    heading: '区域表现', trend: '月度趋势', sales: '销售', cost: '成本', table: '区域明细', region: '区域', amount: '金额',
    filter: '筛选区域', north: '华北', south: '华南', issues: '异常', none: '没有异常', risk: '回款风险',
    riskDetail: '华南有两笔逾期回款', compare: '预算对比', budget: '预算', actual: '实际', evidence: '证据',
    doc: '报告预览', progress: '目标完成度', progressDetail: '距目标还差 35%', timeline: '时间线', step: '审批步骤',
    stepDetail: '等待财务确认', approval: '确认折扣', approvalDetail: '给华北客户 5% 折扣', gallery: '产物',
    form: '调整目标', target: '目标金额', kind: '类型', monthly: '月度', quarterly: '季度', submit: '提交',
    approve: '批准', export: '导出',
  },
  'en-US': {
    ask: 'Summarise this month of sales',
    reply: 'This month of sales is summarised.',
    title: 'Monthly sales workspace',
    summary: 'Regional sales, risks and tasks',
    overview: 'Overview', detail: 'Detail', revenue: 'Revenue', orders: 'Orders', margin: 'Margin',
    heading: 'Regional performance', trend: 'Monthly trend', sales: 'Sales', cost: 'Cost', table: 'Regions', region: 'Region',
    amount: 'Amount', filter: 'Filter region', north: 'North', south: 'South', issues: 'Exceptions', none: 'No exceptions',
    risk: 'Collection risk', riskDetail: 'Two overdue payments in the South', compare: 'Budget comparison', budget: 'Budget',
    actual: 'Actual', evidence: 'Evidence', doc: 'Report preview', progress: 'Goal progress', progressDetail: '35% left to the goal',
    timeline: 'Timeline', step: 'Approval step', stepDetail: 'Waiting for finance', approval: 'Confirm discount',
    approvalDetail: '5% discount for a North customer', gallery: 'Outputs', form: 'Adjust target', target: 'Target amount',
    kind: 'Kind', monthly: 'Monthly', quarterly: 'Quarterly', submit: 'Submit', approve: 'Approve', export: 'Export',
  },
};

const n = (id: string, type: string, props: Record<string, unknown>, children: unknown[] = []) => ({ id, type, props, children });
const BINDINGS = ['trend', 'rows', 'issues', 'compare', 'evidence', 'doc', 'timeline', 'gallery'];

// One node of each of the 23 kinds.
function documentOf(locale: Locale) {
  const w = words[locale];
  const root = n('root', 'stack', { gap: 'medium' }, [
    n('kpis', 'grid', { columns: 3, gap: 'medium' }, [
      n('kpi-revenue', 'kpi', { label: w.revenue, value: '¥1,280,000', change: '+12%', tone: 'positive' }),
      n('kpi-orders', 'kpi', { label: w.orders, value: '342', change: '-3%', tone: 'negative' }),
      n('kpi-margin', 'kpi', { label: w.margin, value: '38%' }),
    ]),
    n('tabs', 'tabs', { labels: [w.overview, w.detail], defaultIndex: 0 }, [
      n('overview', 'summary', { title: w.overview, body: `${w.summary}\n${w.reply}` }),
      n('detail-text', 'text', { text: w.detail }),
    ]),
    n('heading', 'text', { text: w.heading, style: 'heading' }),
    n('chart', 'chart', { title: w.trend, variant: 'bar', bindingId: 'trend', xKey: 'month', series: [{ key: 'sales', label: w.sales, color: 'red' }, { key: 'cost', label: w.cost }] }),
    n('table', 'table', { title: w.table, bindingId: 'rows', columns: [{ key: 'region', label: w.region }, { key: 'amount', label: w.amount, align: 'end' }], pageSize: 5 }),
    n('filter', 'filter', { label: w.filter, bindingId: 'rows', field: 'region', options: [{ value: 'north', label: w.north }, { value: 'south', label: w.south }] }),
    n('issues', 'exception_list', { title: w.issues, bindingId: 'issues', emptyText: w.none }),
    n('risk', 'risk_card', { title: w.risk, detail: w.riskDetail, severity: 'high', evidenceRef: 'INV-2026-014' }),
    n('compare', 'comparison', { title: w.compare, bindingId: 'compare', leftLabel: w.budget, rightLabel: w.actual }),
    n('evidence', 'evidence_viewer', { title: w.evidence, bindingId: 'evidence' }),
    n('doc', 'document_preview', { title: w.doc, bindingId: 'doc' }),
    n('progress', 'progress', { label: w.progress, value: 65, detail: w.progressDetail }),
    n('timeline', 'timeline', { title: w.timeline, bindingId: 'timeline' }),
    n('step', 'step_detail', { title: w.step, detail: w.stepDetail, status: 'waiting_approval' }),
    n('approval', 'approval_card', { title: w.approval, detail: w.approvalDetail, actionId: 'approve' }),
    n('gallery', 'artifact_gallery', { title: w.gallery, bindingId: 'gallery' }),
    n('form', 'form', { title: w.form, actionId: 'adjust', submitLabel: w.submit }, [
      n('target', 'input', { name: 'target', label: w.target, inputType: 'number', required: true, placeholder: '1000000' }),
      n('kind', 'select', { name: 'kind', label: w.kind, required: false, options: [{ value: 'monthly', label: w.monthly }, { value: 'quarterly', label: w.quarterly }] }),
    ]),
    n('actions', 'action_bar', {
      actions: [
        { id: 'approve', label: w.approve, capabilityId: 'sales.approve', style: 'primary', requiresConfirmation: true },
        { id: 'adjust', label: w.submit, capabilityId: 'sales.adjust', style: 'secondary', requiresConfirmation: false },
        { id: 'export', label: w.export, capabilityId: 'sales.export', style: 'secondary', requiresConfirmation: false },
      ],
    }),
  ]);
  return { root, bindings: BINDINGS.map((id) => ({ id, sensitivity: 'public', dataRef: `data-${id}` })) };
}

function valuesOf(locale: Locale): Record<string, unknown> {
  const w = words[locale];
  return {
    trend: ['01', '02', '03', '04'].map((month, i) => ({ month, sales: 300 + i * 40, cost: 200 + i * 20 })),
    rows: [{ region: w.north, amount: 520000 }, { region: w.south, amount: 410000 }, { region: 'HQ', amount: 350000 }],
    issues: [{ code: 'INV-2026-014', note: w.riskDetail }],
    compare: { [w.budget]: 1200000, [w.actual]: 1280000 },
    evidence: [{ source: 'erp', id: 'INV-2026-014' }],
    doc: w.summary,
    timeline: [{ at: '2026-01-02', what: w.step }],
    gallery: ['report.pdf', 'regions.xlsx'],
  };
}

const violations = (page: Page) => page.evaluate(() => (window as any).__policyViolations as unknown[]);

// The session's artifacts once the page's own composer request (if any) has ended.
async function settledArtifacts(sessionId: string): Promise<any[]> {
  let list: any[] = [];
  await expect
    .poll(async () => {
      list = await backendCall('ui_artifact_list_for_session', { sessionId });
      return list.every((a) => a.status !== 'draft');
    }, { timeout: 60_000 })
    .toBe(true);
  return list;
}

async function workspacePicture(page: Page, locale: Locale, size: Size): Promise<void> {
  const layout = await page.evaluate(() => {
    const scroll = document.querySelector('.genui-workspace__scroll') as HTMLElement;
    return { sw: document.documentElement.scrollWidth, w: window.innerWidth, inner: scroll.scrollWidth, outer: scroll.clientWidth };
  });
  expect(layout.sw, 'no horizontal scroll').toBeLessThanOrEqual(layout.w);
  expect(layout.inner, 'nothing wider than the workspace').toBeLessThanOrEqual(layout.outer);
  for (const box of await page.locator('.genui-panel, .genui-actions, .genui-workspace__header').evaluateAll((els) => els.map((e) => e.getBoundingClientRect().toJSON())))
    expect(inside({ ...box, y: 0, height: 0 }, size.width, size.height), 'inside the width').toBe(true);
  await checkText(page, locale);
  await matchReference(page, `genui-workspace-${locale}-${size.width}x${size.height}.png`, [page.locator('.session-row__meta')]);
}

const cases = LOCALES.flatMap((locale) => SIZES.map((size) => ({ locale, size })));

describe.each(cases)('generated UI in $locale at $size.width×$size.height', ({ locale, size }) => {
  it('shows the card under the answer and a workspace of all 23 kinds', async () => {
    const w = words[locale];
    await script([{ content: [w.reply] }], true);
    await archiveAll();
    const wire = await openChat(size, locale, { probe: false });
    const { page } = wire;
    await send(page, w.ask);
    await wire.settled(await execution(wire, 0));
    const sessionId = runsOf(wire)[0].args.request.sessionId as string;
    const answer = page.locator('[data-testid=assistant-message]').last();
    const messageId = (await answer.getAttribute('data-chat-message-id'))!;
    // The ended run's answer is offered to the composer once.
    await expect
      .poll(() => wire.invokes.filter((i) => i.cmd === 'ui_compose_for_message').map((i) => i.args))
      .toEqual([{ request: { sessionId, messageId } }]);
    const before = await settledArtifacts(sessionId);

    const document = documentOf(locale);
    const created = await backendCall('ui_artifact_create', {
      request: { sessionId, messageId, title: w.title, summary: w.summary, status: 'ready', document },
    });
    expect(created).toMatchObject({ sequence: 0, schemaVersion: 1, status: 'ready', messageId });
    for (const [bindingId, value] of Object.entries(valuesOf(locale))) {
      const stored = await backendCall('ui_artifact_put_data', { request: { artifactId: created.id, bindingId, value } });
      expect(stored.id).toBe(`${created.id}:data-${bindingId}`);
    }
    // A failed artifact of the same answer has no card.
    await backendCall('ui_artifact_create', { request: { sessionId, messageId, title: 'failed', status: 'failed', document } });
    expect((await settledArtifacts(sessionId)).length).toBe(before.length + 2);

    await page.reload();
    await page.goto(`${page.url().split('#')[0]}#/chat?sessionId=${sessionId}`);
    const card = page.locator('[data-testid=genui-slot]');
    await card.waitFor();
    expect(await card.count()).toBe(1 + before.filter((a) => a.status !== 'failed' && a.status !== 'archived').length);
    const mine = page.getByRole('button', { name: `${locale === 'zh-CN' ? '打开工作台' : 'Open workspace'}: ${w.title}` });
    await mine.waitFor();
    await picture(page, 'genui-slot', locale, size);

    await mine.click();
    await page.locator('[data-testid=genui-workspace]').waitFor();
    await expect.poll(() => page.url()).toContain(`workspaceId=${created.id}`);
    await page.locator('.genui-table tbody tr').first().waitFor();
    expect(await page.locator('.genui-table tbody tr').count()).toBe(3);
    await page.locator('.recharts-surface').first().waitFor();
    await page.locator('.genui-pre').first().waitFor();
    await workspacePicture(page, locale, size);
    expect(await violations(page)).toEqual([]);

    await page.getByRole('button', { name: locale === 'zh-CN' ? '返回对话' : 'Back to chat' }).click();
    await page.locator('[data-testid=genui-slot]').first().waitFor();
    expect(page.url()).not.toContain('workspaceId');
    await page.close();
  }, READY_MS);
});
