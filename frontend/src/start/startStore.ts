// State of the start screen: the application info once the back end has
// answered, or the fault that stopped it.

import { create } from 'zustand';
import { invoke, ShellFault, GENERIC_FAULT_CODE } from '../shell';
import { revealMainWindow } from './revealWindow';

export interface AppInfo {
  name: string;
  version: string;
  data_dir: string;
  diagnostics_log_path: string | null;
}

interface StartState {
  appInfo: AppInfo | null;
  faultCode: string | null;
  loadAppInfo(): Promise<void>;
  revealWindow(): Promise<void>;
}

export const useStartStore = create<StartState>((set) => ({
  appInfo: null,
  faultCode: null,
  async loadAppInfo() {
    try {
      set({ appInfo: await invoke<AppInfo>('get_app_info'), faultCode: null });
    } catch (error) {
      set({ faultCode: error instanceof ShellFault ? error.code : GENERIC_FAULT_CODE });
    }
  },
  async revealWindow() {
    await revealMainWindow((cmd) => invoke(cmd));
  },
}));
