// The plugin pages' memory for the life of the page: the last catalog (so
// leaving and coming back shows it at once) and the operations still running
// per plugin (an install started here keeps its row busy while the user is
// elsewhere), with the last MCP failure code seen per plugin. Nothing here
// is a record: the back end's lists are reloaded after every change. An MCP
// command that answers with the plugin's new record shows it at once; a
// reload that started before that answer keeps it, so the state never steps
// back while a slow source (the agent packages) is still listing.

import { useEffect } from 'react';
import { create } from 'zustand';
import { loadCatalog, type Catalog } from '../../hooks/usePluginMarket';
import { normalizeClientFault } from '../../lib/clientFault';
import { mcpFailureCode, mcpItem, type CatalogItem, type Row } from '../../lib/pluginCatalog';
import { listen } from '../../shell';
import { pushFault } from '../../stores/toastStore';

interface PluginStore {
  catalog: Catalog | null;
  loading: boolean;
  running: Record<string, string>;
  mcpFailures: Record<string, string>;
  reload(): Promise<void>;
}

let inFlight: Promise<void> | null = null;
let again = false;

// Items answered by a command, numbered in answer order; a reload that began
// after an answer supersedes it.
let answers = 0;
const answered = new Map<string, { item: CatalogItem; seq: number }>();

function withAnswers(catalog: Catalog, startedAfter: number): Catalog {
  for (const [routeId, { seq }] of answered) if (seq <= startedAfter) answered.delete(routeId);
  if (answered.size === 0) return catalog;
  const items = catalog.items.map((i) => answered.get(i.routeId)?.item ?? i);
  return { ...catalog, items };
}

export const usePluginStore = create<PluginStore>((set) => ({
  catalog: null,
  loading: false,
  running: {},
  mcpFailures: {},
  reload() {
    // A reload asked for while one runs starts once more after it, so the
    // list never stays older than the last change.
    if (inFlight) {
      again = true;
      return inFlight;
    }
    set({ loading: true });
    inFlight = (async () => {
      do {
        again = false;
        const started = answers;
        const catalog = await loadCatalog();
        set({ catalog: withAnswers(catalog, started) });
      } while (again);
    })().finally(() => {
      inFlight = null;
      set({ loading: false });
    });
    return inFlight;
  },
}));

// The catalog loaded on mount and again whenever an agent package changed
// (also by a command started from elsewhere).
export function useCatalog(): void {
  const reload = usePluginStore((s) => s.reload);
  useEffect(() => {
    void reload();
    return listen('agent:package-event', () => void reload());
  }, [reload]);
}

// An MCP plugin record a command answered with, shown at once.
export function showMcpAnswer(record: unknown): void {
  const item = mcpItem(record as Row);
  if (!item) return;
  answered.set(item.routeId, { item, seq: ++answers });
  usePluginStore.setState((s) => (s.catalog ? { catalog: withAnswers(s.catalog, -1) } : {}));
}

export interface RunOptions<T = unknown> {
  // Takes the answer before the reload (to show it at once).
  answered?: (result: T) => void;
  // The fault offers "Retry", which runs the operation again.
  retry?: boolean;
  // The plugin whose MCP failure code the fault carries, if any.
  mcpPluginId?: string;
  // Shows the fault in place instead of as a toast.
  onFault?: (fault: unknown) => void;
}

// Runs one operation of a plugin (key: its routeId): the row shows `label`
// while it runs; a failure shows as a fault toast; the catalog reloads
// afterwards either way. Resolves with the result, or undefined on failure.
export async function runOperation<T>(key: string, label: string, work: () => Promise<T>, options: RunOptions<T> = {}): Promise<T | undefined> {
  const store = usePluginStore;
  if (store.getState().running[key]) return undefined;
  store.setState((s) => ({ running: { ...s.running, [key]: label } }));
  try {
    const result = await work();
    options.answered?.(result);
    if (options.mcpPluginId) {
      const { [options.mcpPluginId]: _cleared, ...rest } = store.getState().mcpFailures;
      store.setState({ mcpFailures: rest });
    }
    return result;
  } catch (failure) {
    const code = mcpFailureCode(failure);
    if (code && options.mcpPluginId) store.setState((s) => ({ mcpFailures: { ...s.mcpFailures, [options.mcpPluginId!]: code } }));
    const fault = normalizeClientFault(failure);
    const again = options.retry ? () => void runOperation(key, label, work, options) : undefined;
    if (options.onFault) options.onFault(fault);
    else pushFault(fault, { onAction: again });
    return undefined;
  } finally {
    store.setState((s) => {
      const { [key]: _done, ...running } = s.running;
      return { running };
    });
    void store.getState().reload();
  }
}
