// Turns an "artifact_generation" confirmation payload into files to save.
// Only the payload's shape is checked here; the document writers arrive with
// the export module, and until then generating fails as an internal fault.

import { createClientFault } from './clientFault';

export type ExportFormat = 'pdf' | 'docx' | 'xlsx' | 'pptx';
export const EXPORT_FORMATS: readonly ExportFormat[] = ['pdf', 'docx', 'xlsx', 'pptx'];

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

export async function generateArtifactFiles(payload: unknown): Promise<ExportFile[]> {
  if (!artifactFormats(payload)) throw createClientFault('OVX-CORE-9001');
  throw createClientFault('OVX-CORE-9001');
}
