import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createClientFault } from '../lib/clientFault';
import { useToastStore } from './toastStore';

vi.mock('../shell', async (load) => ({ ...(await load<typeof import('../shell')>()), invoke: vi.fn(async () => null) }));

beforeEach(() => {
  useToastStore.setState({ toasts: [] });
  vi.stubGlobal('window', { location: { hash: '' } });
});

describe('toast store', () => {
  it('numbers toasts and keeps them oldest first', () => {
    const { pushToast } = useToastStore.getState();
    const a = pushToast('one');
    const b = pushToast('two', 'success');
    expect(Number(b.slice(6))).toBe(Number(a.slice(6)) + 1);
    expect(useToastStore.getState().toasts.map((t) => [t.message, t.kind])).toEqual([
      ['one', 'error'],
      ['two', 'success'],
    ]);
  });

  it('shows one incident once; the kept toast takes a handler only when it had none', () => {
    const { pushFault } = useToastStore.getState();
    const fault = createClientFault('OVX-NET-2001');
    const first = pushFault(fault);
    const handler = vi.fn();
    const before = useToastStore.getState().toasts;
    expect(pushFault(fault, { onAction: handler })).toBe(first);
    const merged = useToastStore.getState().toasts;
    expect(merged).toHaveLength(1);
    expect(merged[0].onAction).toBe(handler);
    expect(merged).not.toBe(before);

    const other = vi.fn();
    pushFault(fault, { onAction: other });
    expect(useToastStore.getState().toasts[0].onAction).toBe(handler);
    const unchanged = useToastStore.getState().toasts;
    pushFault(fault);
    expect(useToastStore.getState().toasts).toBe(unchanged);
  });

  it('shows two incidents of one code as two toasts, each a normalised fault', () => {
    const { pushFault } = useToastStore.getState();
    pushFault(createClientFault('OVX-NET-2001'));
    pushFault(createClientFault('OVX-NET-2001'));
    pushFault('raw text with /home/user/path');
    const toasts = useToastStore.getState().toasts;
    expect(toasts).toHaveLength(3);
    expect(toasts[2]).toMatchObject({ message: '', kind: 'error', fault: { code: 'OVX-CORE-9001' } });
    expect(JSON.stringify(toasts)).not.toContain('/home/user');
  });

  it('keeps only an allowed context and dismisses by id', () => {
    const { pushFault, dismissToast } = useToastStore.getState();
    const id = pushFault(createClientFault('OVX-NET-2001'), { context: { operation: 'invented', sourceKind: 'frontend' } });
    expect(useToastStore.getState().toasts[0].context).toBeUndefined();
    dismissToast(id);
    expect(useToastStore.getState().toasts).toEqual([]);
  });
});
