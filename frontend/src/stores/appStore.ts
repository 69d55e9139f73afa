// Page-wide application state: the connection status the top bar shows.
import { create } from 'zustand';

export type ConnectionStatus = 'connected' | 'connecting' | 'disconnected';

interface AppState {
  connectionStatus: ConnectionStatus;
  setConnectionStatus(status: ConnectionStatus): void;
}

export const useAppStore = create<AppState>((set) => ({
  connectionStatus: 'disconnected',
  setConnectionStatus: (connectionStatus) => set({ connectionStatus }),
}));
