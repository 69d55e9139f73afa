// Turns an "artifact_generation" confirmation payload into files to save:
// the payload's own artifact, or one built from its text, written once per
// format by the export module.

import {
  blobToBase64,
  buildArtifactDocument,
  EXPORT_FORMATS,
  generateArtifactBlob,
  type ArtifactDocument,
  type ExportFormat,
} from '../../shared-ui/src/export';
import { createClientFault } from './clientFault';

export { EXPORT_FORMATS, type ExportFormat };

export interface ExportFile {
  filename: string;
  bytesBase64: string;
}

// The payload's formats, or null when the list is missing, empty or names one outside the four.
export function artifactFormats(payload: unknown): ExportFormat[] | null {
  if (typeof payload !== 'object' || payload === null) return null;
  const formats = (payload as Record<string, unknown>).formats;
  if (!Array.isArray(formats) || formats.length === 0) return null;
  if (!formats.every((f) => typeof f === 'string' && (EXPORT_FORMATS as readonly string[]).includes(f))) return null;
  return formats as ExportFormat[];
}

function artifactOf(payload: Record<string, unknown>, formats: ExportFormat[]): ArtifactDocument {
  const given = payload.artifact;
  if (typeof given === 'object' && given !== null && typeof (given as ArtifactDocument).title === 'string') return given as ArtifactDocument;
  return buildArtifactDocument({
    request: typeof payload.request === 'string' ? payload.request : undefined,
    content: typeof payload.content === 'string' ? payload.content : '',
    formats,
  });
}

export async function generateArtifactFiles(payload: unknown): Promise<ExportFile[]> {
  const formats = artifactFormats(payload);
  if (!formats) throw createClientFault('OVX-CORE-9001');
  const artifact = artifactOf(payload as Record<string, unknown>, formats);
  const files: ExportFile[] = [];
  for (const format of formats) {
    const file = await generateArtifactBlob(artifact, format);
    files.push({ filename: file.filename, bytesBase64: await blobToBase64(file.blob) });
  }
  return files;
}
