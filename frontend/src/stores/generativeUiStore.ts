// Generated UI artifacts per chat session, as last loaded from the back end.
import { create } from 'zustand';

interface GenerativeUiState {
  artifactsBySession: Record<string, unknown[]>;
  error: string | null;
  putArtifacts(sessionId: string, artifacts: unknown[]): void;
  setError(error: string | null): void;
}

export const useGenerativeUiStore = create<GenerativeUiState>((set) => ({
  artifactsBySession: {},
  error: null,
  putArtifacts: (sessionId, artifacts) =>
    set((s) => ({ artifactsBySession: { ...s.artifactsBySession, [sessionId]: artifacts }, error: null })),
  setError: (error) => set({ error }),
}));
