// The general settings page's rules: focus sections and the highlighted menu
// item, the database path, the Python chip and button, the full check's
// report and result line in both languages, and the disk figures.
import { describe, expect, it } from 'vitest';
import { initI18n } from '../../i18n';
import {
  buildEnvironmentReport,
  failedChecks,
  databaseLocation,
  focusSectionFrom,
  formatBytes,
  highlightedMenuItem,
  pythonChipClass,
  readPythonStatus,
  resultLine,
  showsPythonDownload,
} from './settingsRules';

describe('general settings rules', () => {
  it('takes the focus section from the state, else the query, and highlights its menu item', () => {
    const cases: [unknown, string, string | null, string][] = [
      [null, '?focusSection=runtime', 'runtime', 'general'],
      [null, '?focusSection=social-platforms', 'social-platforms', 'general'],
      [null, '?focusSection=data', 'data', 'data'],
      [{ focusSection: 'memory' }, '?focusSection=data', 'memory', 'memory'],
      [{ focusSection: 'bogus' }, '?focusSection=workspace', 'workspace', 'workspace'],
      [null, '?focusSection=elsewhere', null, 'general'],
      [null, '', null, 'general'],
    ];
    for (const [state, search, focus, item] of cases) {
      expect(focusSectionFrom(state, search), search).toBe(focus);
      expect(highlightedMenuItem(focusSectionFrom(state, search)), search).toBe(item);
    }
  });

  it('places the database file in the data directory', () => {
    const cases: [string | null, string | null][] = [
      ['/x/y/', '/x/y/orvane.db'],
      ['/x/y', '/x/y/orvane.db'],
      ['C:\\d\\', 'C:\\d\\orvane.db'],
      ['', 'orvane.db'],
      ['///', 'orvane.db'],
      [null, null],
    ];
    for (const [dir, path] of cases) expect(databaseLocation(dir), String(dir)).toBe(path);
  });

  it('styles the Python chip and hides the download only for the managed runtime', () => {
    const chips: [string, string][] = [
      ['ready', 'chip chip--success chip--dot'],
      ['managed_ready', 'chip chip--success chip--dot'],
      ['checking', 'chip chip--info chip--dot'],
      ['needs_download', 'chip chip--warn chip--dot'],
      ['broken_managed', 'chip chip--warn chip--dot'],
      ['download_failed', 'chip chip--danger chip--dot'],
      ['blocked', 'chip chip--danger chip--dot'],
    ];
    for (const [status, chip] of chips) {
      expect(pythonChipClass(status)).toBe(chip);
      expect(showsPythonDownload(readPythonStatus({ status, source: 'system' })), status).toBe(status !== 'managed_ready');
    }
    expect(showsPythonDownload(null)).toBe(false);
    expect(readPythonStatus({ status: 'odd' })).toBeNull();
    expect(readPythonStatus({ status: 'ready', source: 'elsewhere', version: 3 })).toMatchObject({ source: 'none', version: null, pip_ok: false });
  });

  const passedReport = () => buildEnvironmentReport({ phase: 'running' }, { ok: true, checks: [] });

  it('builds the full check report, its result line and the items it lists', () => {
    const zh = initI18n('zh-CN');
    const en = initI18n('en-US');
    const line = (i18n: typeof zh, l: ReturnType<typeof resultLine>) => ('values' in l ? i18n.t(l.key, l.values) : i18n.t(l.key));

    const failedRuntime = buildEnvironmentReport({ phase: 'failed', version: '1.2.0' }, { ok: true, checkedAt: 't', checks: [] });
    expect(failedRuntime.checks[0]).toEqual({ id: 'agent-runtime', ok: false, required: true, message: 'failed' });
    expect(failedRuntime).toMatchObject({ ok: false, checkedAt: 't', runtimeVersion: '1.2.0' });
    expect(line(zh, resultLine(failedRuntime, null))).toBe('完整环境检测未通过（1 项）。');

    const coded = buildEnvironmentReport({ phase: 'failed', lastErrorCode: 'OVX-RUNTIME-3001' }, { ok: false, checks: [
      { id: 'officecli', ok: false, required: true, message: 'missing' },
      { id: 'fonts', ok: false, required: false, message: 'optional' },
    ] });
    expect(coded.checks.map((c) => c.message)).toEqual(['OVX-RUNTIME-3001', 'missing', 'optional']);
    expect(line(en, resultLine(coded, null))).toBe('The full environment check did not pass (2 items).');
    // The listed items: the required ones that failed; a code is kept, free text is not.
    const listed = buildEnvironmentReport({ phase: 'preparing' }, { ok: false, checks: [
      { id: 'officecli', ok: false, required: true, message: 'office_runtime_manifest_missing' },
      { id: 'managed-python', ok: false, required: true, message: '没有找到稳定可用的 Python' },
      { id: 'office-skills', ok: true, required: true, message: 'ready' },
      { id: 'fonts', ok: false, required: false, message: 'optional' },
      { id: 'future-check', ok: false, required: true, message: 'not ready yet' },
    ] });
    expect(failedChecks(listed)).toEqual([
      { id: 'agent-runtime', known: true, code: 'preparing', reason: null },
      { id: 'officecli', known: true, code: 'office_runtime_manifest_missing', reason: 'settings.fullEnvironmentCheckReasons.missing' },
      { id: 'managed-python', known: true, code: null, reason: null },
      { id: 'future-check', known: false, code: null, reason: null },
    ]);
    expect(failedChecks(passedReport())).toEqual([]);

    const passed = passedReport();
    expect(passed.checks[0].message).toBe('ready');
    expect(line(zh, resultLine(passed, null))).toBe('完整环境检测通过，版本标记已更新。');
    expect(line(zh, resultLine(null, '命令不可用'))).toBe('完整环境检测失败：命令不可用');
    expect(resultLine(null, null).key).toBe('settings.fullEnvironmentCheckManualHint');
  });

  it('shows byte counts for the disk line', () => {
    const cases: [number, string][] = [[0, '0 B'], [1536, '1.5 KB'], [412 * 1024 * 1024, '412 MB'], [50 * 1024 ** 3, '50.0 GB']];
    for (const [bytes, text] of cases) expect(formatBytes(bytes)).toBe(text);
  });
});
