// A scripted stand-in for the shell adapter's invoke: each command answers
// from a handler (a value, a function of the arguments, or a rejection), and
// every call is recorded in order.
import { vi } from 'vitest';

export type Handler = unknown | ((args: Record<string, unknown>) => unknown);

export interface FakeCall {
  cmd: string;
  args: Record<string, unknown>;
}

export function createFakeShell() {
  const handlers = new Map<string, Handler>();
  const calls: FakeCall[] = [];
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    calls.push({ cmd, args });
    if (!handlers.has(cmd)) throw new Error(`unscripted command ${cmd}`);
    const handler = handlers.get(cmd);
    return typeof handler === 'function' ? await (handler as (a: Record<string, unknown>) => unknown)(args) : handler;
  });
  return {
    invoke,
    calls,
    on(cmd: string, handler: Handler) {
      handlers.set(cmd, handler);
      return this;
    },
    names: () => calls.map((c) => c.cmd),
    reset() {
      handlers.clear();
      calls.length = 0;
    },
  };
}

export const backendFault = (code: string) => ({
  schemaVersion: 1,
  code,
  incidentId: '0b6f3c2e-7d1a-4c55-9a1e-2f3b4c5d6e7f',
});

// The answers the chat page asks for on an empty start: no conversations,
// projects, providers or route, and the permission mode "default".
export function scriptEmptyChatPage(fake: ReturnType<typeof createFakeShell>) {
  return fake
    .on('chat_list_sessions', [])
    .on('chat_sync_snapshot', { enabled: false, sessions: [] })
    .on('project_context_list_projects', [])
    .on('chat_list_archived_sessions', [])
    .on('get_settings', { agent_permission_mode: 'default' })
    .on('llm_provider_catalog', [])
    .on('llm_provider_auth_catalog', [])
    .on('llm_provider_accounts', [])
    .on('llm_default_route_get', null)
    .on('chat_load_history', [])
    .on('agent_session_binding', null)
    .on('agent_runtime_active_run', null);
}
