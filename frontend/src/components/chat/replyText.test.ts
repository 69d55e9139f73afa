import { describe, expect, it } from 'vitest';
import {
  blocksToDraw,
  codeTarget,
  exportTitle,
  linkPieces,
  localReference,
  markdownChunks,
  normalizeAssistantMathMarkdown,
  numberClaims,
  parseBlocks,
  prepareReply,
  splitDenseParagraph,
  splitSources,
  visibleReplyText,
} from './replyText';

describe('math normalisation', () => {
  it.each([
    ['costs $5 and $10', 'costs $5 and $10'],
    ['area $x^2$ here', 'area $$x^2$$ here'],
    ['inline \\(a\\) and', 'inline $$a$$ and'],
    ['\\[x\\]', '\n$$\nx\n$$\n'],
    ['code `$x$` stays', 'code `$x$` stays'],
    ['double ``a `$x$` b`` stays', 'double ``a `$x$` b`` stays'],
    ['unclosed `$x$ stays', 'unclosed `$x$ stays'],
    ['escaped \\$x$ stays', 'escaped \\$x$ stays'],
    ['already $$y$$ math', 'already $$y$$ math'],
    ['spaced $ x$ stays', 'spaced $ x$ stays'],
    ['a\r\nb', 'a\nb'],
    ['```\n$x$\n```\n$y$', '```\n$x$\n```\n$$y$$'],
    ['~~~js\n\\(a\\)\n~~~', '~~~js\n\\(a\\)\n~~~'],
    ['a $x$ b `$c$` d \\(e\\) f $5 g', 'a $$x$$ b `$c$` d $$e$$ f $5 g'],
    ['no signs\non these lines', 'no signs\non these lines'],
  ])('%j', (input, expected) => {
    expect(normalizeAssistantMathMarkdown(input)).toBe(expected);
  });
});

describe('road', () => {
  it.each([
    ['plain text', 'blocks'],
    ['costs $5 and $10', 'blocks'],
    ['$x^2$', 'markdown'],
    ['\\(a\\)', 'markdown'],
    ['a\r\nb', 'markdown'],
    ['$$\nx\n$$', 'markdown'],
    ['~~x~~', 'markdown'],
    ['see ![cat](cat.png)', 'markdown'],
    ['- [x] done', 'markdown'],
    ['- a\n  - b', 'markdown'],
    ['an *emphasis* word', 'markdown'],
    ['an _emphasis_ word', 'markdown'],
    ['**strong** only', 'blocks'],
    ['| a | b |\n|:--|--|\n| 1 | 2 |', 'blocks'],
    ['   ', 'blocks'],
    ['`$x$`', 'blocks'],
  ])('%j takes the %s road', (input, road) => {
    expect(prepareReply(input).road).toBe(road);
  });
});

describe('block parser', () => {
  it('parses every block kind', () => {
    const text = [
      '# Title',
      'first **bold** and `code`',
      'second line',
      '',
      '> quoted',
      '> more',
      '---',
      '- one',
      '* two',
      '1. first',
      '2) second',
      '```ts',
      'let x = 1;',
      '```',
      '| a | b\\|c |',
      '|:--|--:|',
      '| 1 | 2 |',
      '#### Small',
    ].join('\n');
    expect(parseBlocks(text)).toEqual([
      { type: 'heading', level: 1, segments: [{ type: 'text', text: 'Title' }] },
      {
        type: 'paragraph',
        segments: [
          { type: 'text', text: 'first ' },
          { type: 'strong', text: 'bold' },
          { type: 'text', text: ' and ' },
          { type: 'code', text: 'code' },
          { type: 'text', text: '\nsecond line' },
        ],
      },
      { type: 'blockquote', segments: [{ type: 'text', text: 'quoted\nmore' }] },
      { type: 'hr' },
      { type: 'unordered_list', items: [[{ type: 'text', text: 'one' }], [{ type: 'text', text: 'two' }]] },
      { type: 'ordered_list', items: [[{ type: 'text', text: 'first' }], [{ type: 'text', text: 'second' }]] },
      { type: 'code_block', language: 'ts', code: 'let x = 1;' },
      { type: 'table', headers: ['a', 'b|c'], rows: [['1', '2']] },
      { type: 'heading', level: 4, segments: [{ type: 'text', text: 'Small' }] },
    ]);
  });

  it.each([
    ['a mermaid fence is a labelled code block', '```mermaid\ngraph TD\n```', [{ type: 'code_block', language: 'mermaid', code: 'graph TD' }]],
    ['an unclosed fence runs to the end', '```\nx\ny', [{ type: 'code_block', code: 'x\ny' }]],
    ['an empty quote is dropped', '>\ntext', [{ type: 'paragraph', segments: [{ type: 'text', text: 'text' }] }]],
    ['a text of nothing but marks is one paragraph', '>', [{ type: 'paragraph', segments: [{ type: 'text', text: '>' }] }]],
    ['an inquiry fence is dropped', '```orvane-inquiry\n{"q":1}\n```', []],
  ])('%s', (_name, text, expected) => {
    expect(parseBlocks(text)).toEqual(expected);
  });

  it.each([
    ['closed', 'Before\n```orvane-inquiry\n{"secret":1}\n```\nAfter'],
    ['unclosed', 'Before\n```orvane-workflow\n{"secret":1}'],
    ['upper case', 'Before\n```ORVANE-INQUIRY\n{"secret":1}\n```'],
  ])('a hidden fence (%s) is never drawn on either road', (_name, text) => {
    for (const input of [text, `${text}\n\n~~x~~`]) {
      const prepared = prepareReply(input);
      expect(prepared.body).not.toContain('secret');
      expect(prepared.markdown).not.toContain('secret');
      expect(JSON.stringify(blocksToDraw(prepared.body, undefined, false))).not.toContain('secret');
    }
  });

  it('a reply of only a hidden fence draws nothing', () => {
    expect(blocksToDraw(prepareReply('```orvane-inquiry\n{"a":1}').body, undefined, false)).toEqual([]);
  });
});

describe('back-end blocks', () => {
  const stored = [
    { type: 'paragraph', segments: [{ type: 'text', text: 'stored' }] },
    { type: 'paragraph', segments: [{ type: 'text', text: 'Sources:' }] },
    { type: 'paragraph', segments: [{ type: 'text', text: 'dropped' }] },
  ];
  it.each([
    ['used when the body is empty, cut at Sources', '', stored, false, [stored[0]]],
    ['ignored when the body has text', 'text', stored, false, [{ type: 'paragraph', segments: [{ type: 'text', text: 'text' }] }]],
    ['ignored with a true-source summary', '', stored, true, []],
    ['ignored when they hold Markdown', '', [{ type: 'paragraph', segments: [{ type: 'text', text: '**x**' }] }], false, []],
    ['ignored when a paragraph is a table', '', [{ type: 'paragraph', segments: [{ type: 'text', text: '| a |\n|--|' }] }], false, []],
  ])('%s', (_name, body, blocks, trueSources, expected) => {
    expect(blocksToDraw(body, blocks, trueSources)).toEqual(expected);
  });
});

describe('dense paragraphs', () => {
  const sentence = (n: number) => `${'a'.repeat(n - 1)}.`;
  it.each([
    ['330 Latin characters in 4 sentences split in two', [82, 82, 82, 84], 2],
    ['330 Latin characters in 2 sentences stay', [165, 165], 1],
    ['a short paragraph stays', [40, 40, 40], 1],
  ])('%s', (_name, lengths, parts) => {
    const text = lengths.map(sentence).join(' ');
    expect(text.length).toBeGreaterThanOrEqual(lengths.reduce((a, b) => a + b, 0));
    const split = splitDenseParagraph(text);
    expect(split).toHaveLength(parts);
    expect(split.join(' ')).toBe(text);
  });

  it('keeps the blanks as written, also before a bold or emphasised tail', () => {
    const text = `${[82, 82, 82, 84].map(sentence).join(' ')} **growth** and *plan* \`code\``;
    const split = splitDenseParagraph(text);
    expect(split).toHaveLength(2);
    expect(split.join(' ')).toBe(text);
    expect(split[1]).toMatch(/\. \*\*growth\*\* and \*plan\* `code`$/);
  });

  it('counts Hangul from its first letter (U+1100) twice', () => {
    const wide = `${'\u1100'.repeat(54)}. `;
    expect(splitDenseParagraph(`${wide}${wide}${wide}`.trimEnd())).toEqual([`${wide}${wide}`.trimEnd(), wide.trimEnd()]);
  });

  it('counts Han characters twice and keeps closing marks with the sentence', () => {
    const cjk = `${'测试句子内容'.repeat(10)}。`;
    const split = splitDenseParagraph(`${cjk}${cjk}「${cjk}」${cjk}`);
    expect(split).toEqual([cjk + cjk, `「${cjk}」${cjk}`]);
  });
});

describe('links and local references', () => {
  const link = (label: string, target: string) => ({ kind: 'link', label, target });
  const text = (t: string) => ({ kind: 'text', text: t });
  it.each([
    ['a Markdown link', 'see [docs](https://a.dev/x) now', undefined, [text('see '), link('docs', 'https://a.dev/x'), text(' now')]],
    ['a URL keeps trailing punctuation out', 'go https://a.dev/x.', undefined, [text('go '), link('https://a.dev/x', 'https://a.dev/x'), text('.')]],
    ['a local address gets http', 'on localhost:5173/app', undefined, [text('on '), link('localhost:5173/app', 'http://localhost:5173/app')]],
    ['a home path with a full stop', 'open /home/a/x.ts.', undefined, [text('open '), link('/home/a/x.ts', '/home/a/x.ts'), text('.')]],
    ['a path with blanks and line', 'at /mnt/my docs/a b.md:3 ok', undefined, [text('at '), link('/mnt/my docs/a b.md:3', '/mnt/my docs/a b.md:3'), text(' ok')]],
    ['a folder path', 'in /srv/data/ now', undefined, [text('in '), link('/srv/data/', '/srv/data/'), text(' now')]],
    ['a media path', '/media/usb/photo.png', undefined, [link('/media/usb/photo.png', '/media/usb/photo.png')]],
    ['a relative name resolved to a drive root', '[r](report.pdf)', 'C:\\p', [link('r', 'C:\\p\\report.pdf')]],
    ['a relative name resolved to a POSIX root', '[r](sub//a.md:4)', '/home/u/proj', [link('r', '/home/u/proj/sub/a.md:4')]],
    ['leading separators of a relative name are dropped', '[r](\\sub\\a.md)', 'C:\\p', [link('r', 'C:\\p\\sub\\a.md')]],
    ['a relative name without extension stays', '[r](notes)', 'C:\\p', [link('r', 'notes')]],
    ['an unknown folder is no path', '/etc/passwd', undefined, [text('/etc/passwd')]],
  ])('%s', (_name, input, root, expected) => {
    expect(linkPieces(input, root)).toEqual(expected);
  });

  it.each([
    ['/home/a/x.ts:12:3', { path: '/home/a/x.ts', line: 12, column: 3 }],
    ['/home/a/x.ts:12', { path: '/home/a/x.ts', line: 12 }],
    ['/home/a/x.ts:012', { path: '/home/a/x.ts:012' }],
    ['file:///C:/a%20b/x.md', { path: 'C:/a b/x.md' }],
    ['file:///home/a/x.md', { path: '/home/a/x.md' }],
    ['https://a.dev', null],
    ['report.pdf', null],
  ])('%s as a local reference', (target, expected) => {
    expect(localReference(target)).toEqual(expected);
  });

  it.each([
    ['/home/a/x.ts:12:3', undefined, '/home/a/x.ts:12:3'],
    ['https://a.dev/x', undefined, 'https://a.dev/x'],
    ['127.0.0.1:8080', undefined, 'http://127.0.0.1:8080'],
    ['src/app.ts', '/home/u/p', '/home/u/p/src/app.ts'],
    ['src/app.ts', undefined, null],
    ['const x = 1', '/home/u/p', null],
    ['npm run build', undefined, null],
  ])('inline code %j opens %j', (code, root, expected) => {
    expect(codeTarget(code, root)).toBe(expected);
  });
});

describe('Sources section', () => {
  it.each([
    [
      'a trailing list with both forms',
      'Answer.\n\n**Sources:**\n- [One](https://a.dev/1)\n- Two：https://b.dev/2\n- not a source',
      'Answer.',
      [
        { title: 'One', url: 'https://a.dev/1' },
        { title: 'Two', url: 'https://b.dev/2' },
      ],
    ],
    ['a heading without parseable lines stays', 'Answer.\nSources:\n- none here', 'Answer.\nSources:\n- none here', []],
    ['a middle heading cuts everything after it', 'A\n来源：\n- [X](http://x.dev)\nmore text', 'A', [{ title: 'X', url: 'http://x.dev' }]],
    ['a heading with text after the colon is no heading', 'Sources: [X](http://x.dev)', 'Sources: [X](http://x.dev)', []],
  ])('%s', (_name, input, body, sources) => {
    expect(splitSources(input)).toEqual({ body, sources });
  });
});

describe('claim numbers', () => {
  it('numbers claims found exactly once, in order, each with its place in the whole list', () => {
    const body = 'Rain falls. Sun shines. Sun shines.';
    expect(numberClaims(body, [{ text: 'Rain falls.' }, { text: 'Sun shines.' }, { text: '' }, { text: 'falls' }])).toBe(
      'Rain falls [4]. [1] Sun shines. Sun shines.',
    );
  });
  it('the last claim gets its own number', () => {
    expect(numberClaims('a b', [{ text: 'x' }, { text: 'b' }])).toBe('a b [2]');
  });
});

describe('copy, export text and title', () => {
  it('copy leaves out hidden fences but keeps the Sources section', () => {
    const content = 'Hi\n```orvane-inquiry\n{}\n```\nSources:\n- [A](https://a.dev)';
    expect(visibleReplyText(content)).toBe('Hi\nSources:\n- [A](https://a.dev)');
  });
  it.each([
    ['', 'Orvane export'],
    ['  a \n\t b ', 'a b'],
    ['x'.repeat(49), `${'x'.repeat(48)}...`],
  ])('title of %j', (content, title) => {
    expect(exportTitle(content)).toBe(title);
  });
});

describe('Markdown chunks', () => {
  it.each([
    ['paragraphs split', 'a\n\nb', ['a', 'b']],
    ['a fence with blank lines stays whole', '```\nx\n\ny\n```\n\nz', ['```\nx\n\ny\n```', 'z']],
    ['display math with blank lines stays whole', '$$\nx\n\ny\n$$\n\nz', ['$$\nx\n\ny\n$$', 'z']],
    ['an indented continuation stays with its list', '- a\n\n  more\n\nb', ['- a\n\n  more', 'b']],
    ['reference definitions keep the text whole', '[x][1]\n\n[1]: https://a.dev', ['[x][1]\n\n[1]: https://a.dev']],
    ['footnotes keep the text whole', 'a[^1]\n\n[^1]: note', ['a[^1]\n\n[^1]: note']],
  ])('%s', (_name, text, chunks) => {
    expect(markdownChunks(text)).toEqual(chunks);
  });
});
