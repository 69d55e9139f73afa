// A long model reply for the fake provider's scripts (fake_llm_server.mjs):
// about `words` words in the shapes a model writes (headings, paragraphs,
// lists, a table, a code block; every other one with emphasis, which takes
// the page's Markdown road), streamed in pieces of about 20 words split
// inside lines as a model's tokens are. The same `n` gives the same reply.

const WORDS = ['report', 'figure', 'quarter', 'revenue', 'team', 'plan', 'market', 'customer', 'growth', 'review', 'budget', 'signal', 'design', 'product', 'service', 'support'];

export function longReply(n, words = 2000) {
  let w = n * 7;
  const word = () => WORDS[(w += 3) % WORDS.length];
  const sentence = () => `${Array.from({ length: 11 }, word).join(' ')}.`;
  const parts = [`## Part ${n + 1}\n\n`];
  let count = 0;
  for (let block = 0; count < words; block += 1) {
    let text;
    if (block % 6 === 1) text = Array.from({ length: 4 }, () => `- ${sentence()}`).join('\n');
    else if (block % 6 === 3) text = `| item | value |\n|---|---|\n${Array.from({ length: 4 }, () => `| ${word()} | ${word()} ${word()} |`).join('\n')}`;
    else if (block % 6 === 5) text = '```ts\n' + Array.from({ length: 4 }, () => `const ${word()} = "${word()} ${word()}";`).join('\n') + '\n```';
    else text = Array.from({ length: 5 }, sentence).join(' ') + (n % 2 ? ` *${word()}* **${word()}**` : ` **${word()}**`);
    if (block % 8 === 7) text = `### ${word()} ${word()}\n\n${text}`;
    count += text.split(/\s+/).length;
    const tokens = `${text}\n\n`.split(/(?<= )/);
    for (let i = 0; i < tokens.length; i += 20) parts.push(tokens.slice(i, i + 20).join(''));
  }
  return parts;
}

// The scripted turns of a long conversation: every fourth turn the agent
// searches the conversations first, then answers.
export function longConversation(turns) {
  return Array.from({ length: turns }, (_, n) => [
    ...(n % 4 === 3 ? [{ toolCalls: [{ id: `call-${n}`, name: 'session_search', arguments: { query: 'report' } }] }] : []),
    { content: longReply(n) },
  ]).flat();
}
