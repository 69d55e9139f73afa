// The page's document export: answers and artifacts into PDF, DOCX, XLSX
// and PPTX bytes with their file names. Nothing is written here; callers hand
// the bytes to the back end's save command.

import {
  artifactToDocument,
  checkFormat,
  filenameForArtifact,
  filenameForExport,
  MIME_TYPES,
  type ArtifactDocument,
  type ExportDocument,
  type ExportFormat,
  type GeneratedExportFile,
} from './model';
import { bytesToBase64, writeArtifactPptx, writeArtifactXlsx, writeDocx, writePdf, writePptx, writeXlsx } from './writers';

export * from './model';
export { documentNeedsCjkFont } from './writers';

function typed(bytes: Uint8Array, format: ExportFormat, filename: string): GeneratedExportFile {
  const mimeType = MIME_TYPES[format];
  return { blob: new Blob([bytes as BlobPart], { type: mimeType }), filename, mimeType, format };
}

export async function generateExportBlob(document: ExportDocument, format: string): Promise<GeneratedExportFile> {
  const f = checkFormat(format);
  const write = { pdf: writePdf, docx: writeDocx, xlsx: writeXlsx, pptx: writePptx }[f];
  return typed(await write(document), f, filenameForExport(document, f));
}

export async function generateArtifactBlob(artifact: ArtifactDocument, format: string): Promise<GeneratedExportFile> {
  const f = checkFormat(format);
  const bytes =
    f === 'xlsx'
      ? await writeArtifactXlsx(artifact)
      : f === 'pptx'
        ? await writeArtifactPptx(artifact)
        : await (f === 'pdf' ? writePdf : writeDocx)(artifactToDocument(artifact));
  return typed(bytes, f, filenameForArtifact(artifact, f));
}

// Standard base64 of a file, the form the save command takes.
export async function blobToBase64(blob: Blob): Promise<string> {
  return bytesToBase64(new Uint8Array(await blob.arrayBuffer()));
}
