import { describe, expect, it } from 'vitest';
import { createLocalUserStore, LOCAL_USER_NAME_KEY } from './localUserStore';

function memory(initial: Record<string, string> = {}, failWrites = false) {
  const data = { ...initial };
  return {
    data,
    getItem: (k: string) => data[k] ?? null,
    setItem: (k: string, v: string) => {
      if (failWrites) throw new Error('quota');
      data[k] = v;
    },
  };
}

describe('local user name', () => {
  const loads: Array<{ name: string; stored?: string; expected: string | null }> = [
    { name: 'no key', expected: null },
    { name: 'a plain name', stored: 'li', expected: 'li' },
    { name: 'runs of white space', stored: '  Li   Wei ', expected: 'Li Wei' },
    { name: '40 code points', stored: '😀'.repeat(40), expected: '😀'.repeat(40) },
    { name: '41 code points', stored: 'a'.repeat(41), expected: null },
    { name: 'a line feed', stored: 'li\nwei', expected: null },
    { name: 'a line separator', stored: 'li\u2028wei', expected: null },
    { name: 'only spaces', stored: '   ', expected: null },
  ];
  for (const c of loads) {
    it(`loads ${c.name}`, () => {
      const store = createLocalUserStore(memory(c.stored === undefined ? {} : { [LOCAL_USER_NAME_KEY]: c.stored }));
      expect(store.getState().userName).toBe(c.expected);
    });
  }

  it('treats an unreadable storage as no name', () => {
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(createLocalUserStore(broken).getState().userName).toBeNull();
  });

  it('stores a normalised name and refuses invalid names and failed writes', () => {
    const storage = memory();
    const store = createLocalUserStore(storage);
    expect(store.getState().setUserName('  Ada   Lovelace ')).toBe(true);
    expect(storage.data[LOCAL_USER_NAME_KEY]).toBe('Ada Lovelace');
    expect(store.getState().userName).toBe('Ada Lovelace');
    expect(store.getState().setUserName('x\u0007')).toBe(false);
    expect(store.getState().userName).toBe('Ada Lovelace');

    const failing = createLocalUserStore(memory({}, true));
    expect(failing.getState().setUserName('Ada')).toBe(false);
    expect(failing.getState().userName).toBeNull();
  });
});
