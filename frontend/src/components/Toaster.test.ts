import { describe, expect, it } from 'vitest';
import { createClientFault } from '../lib/clientFault';
import type { ToastItem } from '../stores/toastStore';
import { groupToasts } from './Toaster';

const fault = (id: string, code: string): ToastItem => ({ id, message: '', kind: 'error', fault: createClientFault(code) });
const note = (id: string, message: string): ToastItem => ({ id, message, kind: 'success' });

describe('toast rows', () => {
  it('puts the toasts of one fault code, or of one message, in one row, the row that grew last newest', () => {
    const rows = groupToasts([
      fault('a', 'OVX-STORAGE-4103'),
      note('b', '节点已保存'),
      fault('c', 'OVX-NET-2001'),
      fault('d', 'OVX-STORAGE-4103'),
      note('e', '节点已保存'),
      note('f', '节点已启用'),
    ]);
    expect(rows.map((r) => r.items.map((t) => t.id))).toEqual([['c'], ['a', 'd'], ['b', 'e'], ['f']]);
  });
});
