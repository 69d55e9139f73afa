import { describe, expect, it } from 'vitest';
import { historyLabel, historyMatches, minimapHeight, minimapPreview, nearestMarker } from './historyMinimap';

const empty = (id: string) => `（空会话 ${id}）`;

describe('history entries', () => {
  it.each([
    [{ id: 'abcdef123456', title: null, preview: null }, '（空会话 abcdef）'],
    [{ id: 'x', title: '  周报 ', preview: 'p' }, '周报'],
    [{ id: 'x', title: ' ', preview: 'a  b\n c' }, 'a b c'],
    [{ id: 'x', title: null, preview: 'あ'.repeat(41) }, `${'あ'.repeat(40)}…`],
    [{ id: 'x', title: null, preview: 'あ'.repeat(40) }, 'あ'.repeat(40)],
  ])('labels %j as %j', (entry, want) => expect(historyLabel(entry, empty)).toBe(want));

  it.each([
    ['ＡＢＣ', { id: '1', title: 'abc 周报', preview: null }, true],
    [' 周报 ', { id: '1', title: 'abc 周报', preview: null }, true],
    ['daily', { id: '1', title: null, preview: 'My Daily notes' }, true],
    ['s-42', { id: 's-42', title: null, preview: null }, true],
    ['missing', { id: '1', title: 'abc', preview: 'def' }, false],
    ['', { id: '1', title: null, preview: null }, true],
  ])('the query %j finds %j: %s', (query, entry, want) => expect(historyMatches(entry, query)).toBe(want));
});

describe('minimap', () => {
  it('spreads 7 markers over 48 px, never more than 320 px or the area less 24 px', () => {
    expect(minimapHeight(7, 600)).toBe(48);
    expect(minimapHeight(1, 600)).toBe(2);
    expect(minimapHeight(100, 600)).toBe(320);
    expect(minimapHeight(100, 200)).toBe(176);
  });

  it.each([
    ['a'.repeat(100), 'a'.repeat(56), 'a'.repeat(44)],
    ['短句。然后是剩下的内容', '短句。', '然后是剩下的内容'],
    ['## **Title** with `code` <b>tag</b>', 'Title with code tag', ''],
    [`${'x'.repeat(60)}. tail`, 'x'.repeat(56), `${'x'.repeat(4)}. tail`],
    ['b'.repeat(300), 'b'.repeat(56), 'b'.repeat(132)],
  ])('previews %j as title %j and detail %j', (text, title, detail) => expect(minimapPreview(text)).toEqual({ title, detail }));

  it('takes the first of equally near markers', () => {
    expect(nearestMarker([0, 0.25, 0.75], 0.5)).toBe(1);
    expect(nearestMarker([0, 0.5, 1], 0.9)).toBe(2);
    expect(nearestMarker([], 0.5)).toBe(-1);
  });
});
