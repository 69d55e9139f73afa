// The generated UI artifacts of every visited chat session, as last listed
// by the back end, with the session's load marks and the active artifact.
import { create } from 'zustand';
import type { UiArtifactV1 } from '../lib/generativeUi';

export interface GenerativeUiState {
  artifactsById: Record<string, UiArtifactV1>;
  artifactIdsBySession: Record<string, string[]>;
  activeArtifactId: string | null;
  loadingSessionIds: string[];
  loadedSessionIds: string[];
  error: 'workspace_unavailable' | null;
  putArtifacts(sessionId: string, artifacts: UiArtifactV1[]): void;
  setActiveArtifact(artifactId: string | null): void;
  setSessionLoading(sessionId: string, loading: boolean): void;
  setError(error: 'workspace_unavailable' | null): void;
}

export const useGenerativeUiStore = create<GenerativeUiState>((set) => ({
  artifactsById: {},
  artifactIdsBySession: {},
  activeArtifactId: null,
  loadingSessionIds: [],
  loadedSessionIds: [],
  error: null,
  putArtifacts: (sessionId, artifacts) =>
    set((s) => {
      const artifactsById = { ...s.artifactsById };
      for (const artifact of artifacts) artifactsById[artifact.id] = artifact;
      return {
        artifactsById,
        artifactIdsBySession: { ...s.artifactIdsBySession, [sessionId]: artifacts.map((a) => a.id) },
        loadedSessionIds: s.loadedSessionIds.includes(sessionId) ? s.loadedSessionIds : [...s.loadedSessionIds, sessionId],
      };
    }),
  setActiveArtifact: (activeArtifactId) => set({ activeArtifactId }),
  setSessionLoading: (sessionId, loading) =>
    set((s) => ({
      loadingSessionIds: loading
        ? s.loadingSessionIds.includes(sessionId) ? s.loadingSessionIds : [...s.loadingSessionIds, sessionId]
        : s.loadingSessionIds.filter((id) => id !== sessionId),
    })),
  setError: (error) => set({ error }),
}));

// The session's artifacts in the stored order; ids without a record are skipped.
export function sessionArtifacts(s: GenerativeUiState, sessionId: string | null): UiArtifactV1[] {
  if (!sessionId) return [];
  return (s.artifactIdsBySession[sessionId] ?? []).map((id) => s.artifactsById[id]).filter((a): a is UiArtifactV1 => !!a);
}
