import { describe, expect, it } from 'vitest';
import { generateArtifactFiles } from './artifactExport';

const decoded = (b64: string) => atob(b64).slice(0, 5);

describe('artifact files', () => {
  it('builds the artifact from the text and writes one file per format', async () => {
    const files = await generateArtifactFiles({ request: 'Weekly plan', content: '# Plan\n- write\n- test', formats: ['docx', 'xlsx'] });
    expect(files.map((f) => f.filename)).toEqual(['Plan.docx', 'Plan.xlsx']);
    for (const file of files) expect(decoded(file.bytesBase64).startsWith('PK')).toBe(true);
  }, 30_000);

  it("uses the payload's own artifact", async () => {
    const artifact = { kind: 'presentation', title: 'Deck', slides: [{ title: 'One', bullets: ['a'] }] };
    const files = await generateArtifactFiles({ artifact, formats: ['pdf', 'pptx'] });
    expect(files.map((f) => f.filename)).toEqual(['Deck.pdf', 'Deck.pptx']);
    expect(decoded(files[0].bytesBase64)).toBe('%PDF-');
  }, 30_000);

  it.each([[{ content: 'x', formats: ['odt'] }], [{ content: 'x', formats: [] }], [null]])('refuses %j as an internal fault', async (payload) => {
    await expect(generateArtifactFiles(payload)).rejects.toMatchObject({ code: 'OVX-CORE-9001' });
  });
});
