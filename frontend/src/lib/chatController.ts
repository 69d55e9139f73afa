// The one place the chat workspace talks to the back end about
// conversations. It keeps pools of sessions the back end already created
// ("prepared"), so a first message only claims one; turns a message into
// bind-then-run; loads lists and history; merges the cloud list at most once
// a minute; and prepares the runtime at start-up. All display state lives in
// the chat store; this module keeps only its pools and throttles, and it
// re-reads the store after every await instead of trusting earlier values.

import { currentLanguage, t } from '../i18n';
import { openDialog } from '../shell';
import { useChatStore, type ChatFileReference, type ChatMessage, type ChatModelSettings, type ChatProjectSummary,
  type ChatReasoningMode, type ModelRoute, type PermissionMode, type SessionSummary, DEFAULT_CHAT_MODEL_SETTINGS,
} from '../stores/chatStore';
import { useInquiryStore } from '../stores/inquiryStore';
import { pushFault, pushToast } from '../stores/toastStore';
import { hasActiveTrackedAgentRun, type AgentRunSummary } from './agentActivity';
import { createClientFault, normalizeClientFault, type ClientFault } from './clientFault';
import { formatFaultText } from './faultPresentation';
import { logClientFault, type ClientFaultOperation } from './faultReport';
import { invokeCommand } from './invokeCommand';

export const DEFAULT_SESSION_POOL_TARGET = 3;
export const PROJECT_SESSION_POOL_TARGET = 1;
export const MAX_WARMED_SESSION_PROJECTS = 100;
export const CLOUD_SYNC_MIN_INTERVAL_MS = 60_000;
export const ENVIRONMENT_CHECK_TIMEOUTS = { runtimeMs: 180_000, defaultSessionMs: 30_000, sessionClientMs: 90_000 };
export const HISTORY_LIMIT = 200;
const GENERIC_FAULT = 'OVX-CORE-9001';
const RUNTIME_FAULT = 'OVX-RUNTIME-3001';
const SESSION_WORKSPACE_NAME = '会话工作区';

export interface PreparedSession {
  sessionId: string;
  project: ChatProjectSummary;
}

export interface SendOptions {
  fileReferences?: ChatFileReference[];
  modelRoute?: ModelRoute;
  preferredPluginIds?: string[];
  permissionMode?: PermissionMode;
  skipQueue?: boolean;
}

// ---- module state -------------------------------------------------------

let defaultPool: PreparedSession[] = [];
const projectPools = new Map<string, PreparedSession[]>();
const warmedProjects = new Map<string, ChatProjectSummary>();
let defaultWarmup: Promise<string[]> | null = null;
const projectWarmups = new Map<string, Promise<string[]>>();
const bindingChecks = new Map<string, Promise<unknown>>();
let cloudSyncInFlight: Promise<CloudSnapshot | null> | null = null;
let cloudSyncEndedAt = 0;
let cloudSyncEnabled = false;

// Permission mode of the settings record, for sends whose caller gave none.
let storedPermissionMode: PermissionMode = 'full_access';

export function setStoredPermissionMode(mode: PermissionMode): void {
  storedPermissionMode = mode;
}

export function resetStartupEnvironmentWarmups(): void {
  defaultPool = [];
  projectPools.clear();
  warmedProjects.clear();
  defaultWarmup = null;
  projectWarmups.clear();
  bindingChecks.clear();
}

export function resetCloudSyncThrottle(): void {
  cloudSyncInFlight = null;
  cloudSyncEndedAt = 0;
  resetStartupEnvironmentWarmups();
}

// The signed-in account changed: the previous account's conversations leave
// the screen; runs, events and extension state stay.
export function clearChatForAccountChange(): void {
  const store = useChatStore.getState();
  store.setStreaming(false);
  store.clearMessages();
  store.setSessionId(null);
  store.setSessions([]);
  store.setArchivedSessions([]);
  store.queuePendingMessage(null);
  resetCloudSyncThrottle();
}

// True when the last cloud snapshot answered that sync is on.
export function isCloudSyncEnabled(): boolean {
  return cloudSyncEnabled;
}

// ---- records -------------------------------------------------------------

type Row = Record<string, unknown>;
const isRow = (v: unknown): v is Row => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const nonBlank = (v: unknown): string | null => (typeof v === 'string' && v.trim() ? v : null);

export function isSessionWorkspace(project: { name?: string | null; rootPath?: string | null } | null | undefined): boolean {
  if (!project || project.name !== SESSION_WORKSPACE_NAME || !project.rootPath) return false;
  return /(^|[\\/])workspaces[\\/][^\\/]+[\\/]?$/.test(project.rootPath);
}

function mapProject(row: unknown): ChatProjectSummary | null {
  if (!isRow(row) || typeof row.id !== 'string') return null;
  return { id: row.id, name: str(row.name) ?? '', rootPath: str(row.root_path) ?? str(row.rootPath) ?? '' };
}

function mapPrepared(answer: unknown): PreparedSession | null {
  if (!isRow(answer) || typeof answer.sessionId !== 'string') return null;
  const project = mapProject(answer.project);
  return project ? { sessionId: answer.sessionId, project } : null;
}

const EFFORTS = new Set(['low', 'medium', 'high', 'max']);

export function reasoningModeOf(thinkingType: unknown, effort: unknown): ChatReasoningMode {
  if (thinkingType !== 'enabled') return 'disabled';
  return typeof effort === 'string' && EFFORTS.has(effort) ? (effort as ChatReasoningMode) : 'medium';
}

export function mapBackendSession(row: Row, source: 'local' | undefined = 'local'): SessionSummary {
  const projectPath = str(row.project_path);
  const workspace = isSessionWorkspace({ name: str(row.project_name), rootPath: projectPath });
  const access = row.llm_access_mode;
  const summary: SessionSummary = {
    id: String(row.id),
    title: str(row.title),
    updatedAt: str(row.updated_at) ?? '',
    preview: str(row.preview),
    messageCount: typeof row.message_count === 'number' ? row.message_count : 0,
    llmModel: nonBlank(row.llm_model) ?? 'default',
    llmAccessMode: access === 'byok' || access === 'managed' ? access : null,
    llmProviderId: str(row.llm_provider_id),
    llmAccountId: str(row.llm_account_id),
    reasoningMode: reasoningModeOf(row.thinking_type, row.reasoning_effort),
    projectId: workspace ? null : str(row.project_id),
    projectName: workspace ? null : str(row.project_name),
    projectPath: workspace ? null : projectPath,
    agentCwd: projectPath,
    workflowId: str(row.workflow_id),
    workflowMaintenanceSessionId: str(row.workflow_maintenance_session_id),
  };
  if (source) summary.source = source;
  return summary;
}

const isRunSummary = (v: unknown): v is AgentRunSummary =>
  isRow(v) && typeof v.executionId === 'string' && typeof v.sessionId === 'string' && typeof v.status === 'string';

export function mapBackendMessage(row: Row): ChatMessage | null {
  if (row.role === 'system') return null;
  const role = row.role === 'tool' ? 'tool_call' : row.role === 'user' ? 'user' : 'assistant';
  const meta = isRow(row.metadata) ? row.metadata : {};
  const runId = [meta.agentExecutionId, meta.executionId, meta.execution_id].find((v) => nonBlank(v)) as string | undefined;
  const duration = [meta.durationMs, meta.duration_ms, row.reasoning_duration_ms].find(
    (v) => typeof v === 'number' && Number.isFinite(v),
  ) as number | undefined;
  const created = typeof row.created_at === 'string' ? Date.parse(row.created_at) : Number(row.created_at);
  const message: ChatMessage = {
    id: String(row.id),
    role,
    content: str(row.content) ?? '',
    messageKind: row.message_kind === 'assistant_clarification' ? 'assistant_clarification' : 'normal',
    timestamp: Number.isFinite(created) ? created : Date.now(),
  };
  if (runId) message.agentExecutionId = runId;
  if (duration !== undefined) message.durationMs = Math.max(0, duration);
  if (meta.fault !== undefined && meta.fault !== null) {
    message.fault = normalizeClientFault(meta.fault);
    message.error = true;
  }
  if (isRunSummary(meta.agentRunSummary)) message.agentRunSummary = meta.agentRunSummary;
  const trueSource = meta.trueSourceSummary ?? meta.true_source_summary;
  if (isRow(trueSource)) message.trueSourceSummary = trueSource;
  if (Array.isArray(row.content_blocks)) message.contentBlocks = row.content_blocks;
  if (row.feedback === 'up' || row.feedback === 'down') message.feedback = row.feedback;
  return message;
}

// Pinned first, then newest first. Times are compared as instants: texts with
// different offsets do not sort as text.
export function compareSessions(a: SessionSummary, b: SessionSummary): number {
  const pa = a.pinnedAt ? 1 : 0;
  const pb = b.pinnedAt ? 1 : 0;
  if (pa !== pb) return pb - pa;
  const ta = Date.parse(a.updatedAt);
  const tb = Date.parse(b.updatedAt);
  if (Number.isFinite(ta) && Number.isFinite(tb) && ta !== tb) return tb - ta;
  if (Number.isFinite(ta) !== Number.isFinite(tb)) return Number.isFinite(ta) ? -1 : 1;
  return a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0;
}

const sorted = (list: SessionSummary[]) => [...list].sort(compareSessions);

// Milliseconds, "-", up to seven base-36 characters.
export function makeMessageId(now = Date.now()): string {
  return `${now}-${Math.random().toString(36).slice(2, 9) || '0'}`;
}

// ---- pools -----------------------------------------------------------------

function rememberProject(sessionId: string, project: ChatProjectSummary): void {
  warmedProjects.delete(sessionId);
  warmedProjects.set(sessionId, project);
  while (warmedProjects.size > MAX_WARMED_SESSION_PROJECTS) warmedProjects.delete(warmedProjects.keys().next().value as string);
}

function forgetSession(sessionId: string): void {
  warmedProjects.delete(sessionId);
  bindingChecks.delete(sessionId);
}

export function warmedProjectCount(): number {
  return warmedProjects.size;
}

function activeProject(): ChatProjectSummary | null {
  const { currentProjectId, projects } = useChatStore.getState();
  const project = currentProjectId ? projects.find((p) => p.id === currentProjectId) : undefined;
  return project && !isSessionWorkspace(project) ? project : null;
}

function addToPool(pool: PreparedSession[], answers: unknown[]): void {
  for (const answer of answers) {
    const prepared = mapPrepared(answer);
    if (!prepared || pool.some((p) => p.sessionId === prepared.sessionId)) continue;
    pool.push(prepared);
    rememberProject(prepared.sessionId, prepared.project);
  }
}

function warmDefaultPool(target: number): Promise<string[]> {
  if (defaultWarmup) return defaultWarmup;
  const run = (async () => {
    if (activeProject()) return defaultPool.map((p) => p.sessionId);
    const missing = Math.max(0, target - defaultPool.length);
    const answers = await Promise.all(
      Array.from({ length: missing }, () => invokeCommand<unknown>('chat_prepare_claimed_session_workspace')),
    );
    addToPool(defaultPool, answers);
    return defaultPool.map((p) => p.sessionId);
  })();
  const tracked = run.finally(() => {
    if (defaultWarmup === tracked) defaultWarmup = null;
  });
  defaultWarmup = tracked;
  return tracked;
}

function refillDefaultPool(): void {
  void (async () => {
    await warmDefaultPool(DEFAULT_SESSION_POOL_TARGET);
    if (defaultPool.length < DEFAULT_SESSION_POOL_TARGET) await warmDefaultPool(DEFAULT_SESSION_POOL_TARGET);
  })().catch(() => {});
}

function checkBinding(sessionId: string): Promise<unknown> {
  const existing = bindingChecks.get(sessionId);
  if (existing) return existing;
  const check = invokeCommand('agent_session_binding', { sessionId }).finally(() => {
    if (bindingChecks.get(sessionId) === check) bindingChecks.delete(sessionId);
  });
  bindingChecks.set(sessionId, check);
  return check;
}

function warmProjectPool(projectId: string): Promise<string[]> {
  const id = projectId.trim();
  if (!id) return Promise.resolve([]);
  const existing = projectWarmups.get(id);
  if (existing) return existing;
  const run = (async () => {
    const pool = projectPools.get(id) ?? [];
    projectPools.set(id, pool);
    const before = new Set(pool.map((p) => p.sessionId));
    const missing = Math.max(0, PROJECT_SESSION_POOL_TARGET - pool.length);
    const answers = await Promise.all(
      Array.from({ length: missing }, () => invokeCommand<unknown>('chat_prepare_project_session', { projectId: id })),
    );
    addToPool(pool, answers);
    const fresh = pool.find((p) => !before.has(p.sessionId));
    if (fresh) await checkBinding(fresh.sessionId);
    return pool.map((p) => p.sessionId);
  })();
  const tracked = run.finally(() => {
    if (projectWarmups.get(id) === tracked) projectWarmups.delete(id);
  });
  projectWarmups.set(id, tracked);
  return tracked;
}

async function claimNextPreparedSession(projectId: string | null): Promise<PreparedSession> {
  const pool = () => (projectId ? (projectPools.get(projectId) ?? []) : defaultPool);
  for (let warmups = 0; ; ) {
    const next = pool().shift();
    if (next) {
      const claimed = await invokeCommand<unknown>('chat_claim_prepared_session', { sessionId: next.sessionId });
      if (claimed === true) return next;
      forgetSession(next.sessionId);
      continue;
    }
    if (warmups === 2) throw createClientFault(GENERIC_FAULT);
    warmups += 1;
    if (projectId) await warmProjectPool(projectId);
    else await warmDefaultPool(DEFAULT_SESSION_POOL_TARGET);
  }
}

// ---- sending ---------------------------------------------------------------

function upsertLocalSessionPreview(
  sessionId: string,
  preview: string,
  settings?: ChatModelSettings,
  project?: ChatProjectSummary | null,
  route?: ModelRoute,
): void {
  const store = useChatStore.getState();
  const existing = store.sessions.find((s) => s.id === sessionId);
  const cwd = project?.rootPath ?? warmedProjects.get(sessionId)?.rootPath ?? existing?.agentCwd ?? null;
  const now = new Date().toISOString();
  let entry: SessionSummary;
  if (existing) {
    entry = {
      ...existing,
      preview: existing.preview || preview,
      updatedAt: now,
      source: existing.source ?? 'local',
      messageCount: Math.max(1, existing.messageCount ?? 0),
      agentCwd: cwd,
    };
    if (settings) Object.assign(entry, { llmModel: settings.model, reasoningMode: settings.reasoningMode });
  } else {
    entry = {
      id: sessionId,
      title: null,
      updatedAt: now,
      preview,
      messageCount: 1,
      llmModel: settings?.model ?? 'default',
      reasoningMode: settings?.reasoningMode ?? 'disabled',
      source: 'local',
      pendingSync: true,
      projectId: project?.id ?? null,
      projectName: project?.name ?? null,
      projectPath: project?.rootPath ?? null,
      agentCwd: cwd,
      llmAccessMode: null,
      llmProviderId: null,
      llmAccountId: null,
    };
  }
  if (route) {
    Object.assign(entry, {
      llmAccessMode: route.accessMode,
      llmProviderId: route.providerId,
      llmAccountId: route.accountId,
      llmModel: route.modelId,
    });
  }
  store.setSessions(sorted([entry, ...store.sessions.filter((s) => s.id !== sessionId)]));
}

async function ensureSession(preview: string, settings: ChatModelSettings): Promise<string> {
  const store = useChatStore.getState();
  const project = activeProject();
  const current = store.currentSessionId ? store.sessions.find((s) => s.id === store.currentSessionId) : undefined;
  if (current && current.source !== 'cloud' && (!project || current.projectId === project.id)) return current.id;
  const claimed = await claimNextPreparedSession(project?.id ?? null);
  rememberProject(claimed.sessionId, claimed.project);
  if (preview.trim()) upsertLocalSessionPreview(claimed.sessionId, preview, settings, project);
  useChatStore.getState().setSessionId(claimed.sessionId);
  return claimed.sessionId;
}

async function ensureAgentProjectContext(sessionId: string, project: ChatProjectSummary | null): Promise<void> {
  if (project || warmedProjects.has(sessionId)) return;
  const answer = mapProject(await invokeCommand<unknown>('chat_ensure_session_workspace', { sessionId }));
  if (answer) rememberProject(sessionId, answer);
}

function sessionRoute(sessionId: string, settings: ChatModelSettings): ModelRoute | null {
  const s = useChatStore.getState().sessions.find((x) => x.id === sessionId);
  if (!s?.llmAccessMode || !s.llmProviderId) return null;
  return { accessMode: s.llmAccessMode, providerId: s.llmProviderId, accountId: s.llmAccountId ?? null, modelId: s.llmModel || settings.model };
}

async function undoCreatedSession(sessionId: string, project: ChatProjectSummary | null): Promise<void> {
  try {
    await invokeCommand('agent_session_unbind', { sessionId });
    const released = await invokeCommand<unknown>('chat_release_failed_claimed_session', { sessionId });
    if (released !== true) return;
  } catch {
    return;
  }
  forgetSession(sessionId);
  const store = useChatStore.getState();
  store.clearAgentSession(sessionId);
  store.setSessions(store.sessions.filter((s) => s.id !== sessionId));
  if (useChatStore.getState().currentSessionId === sessionId) store.setSessionId(null);
  if (project) void warmProjectPool(project.id).catch(() => {});
  else refillDefaultPool();
}

export async function sendMessage(
  text: string,
  settings: ChatModelSettings = DEFAULT_CHAT_MODEL_SETTINGS,
  options: SendOptions = {},
): Promise<string | null> {
  const content = text.trim();
  if (!content) return null;
  const store = useChatStore.getState();
  const startSession = store.currentSessionId;
  const busy = store.isStreaming || hasActiveTrackedAgentRun(store.currentAgentExecutionId, store.agentRunsByExecutionId);
  if (!options.skipQueue && startSession && busy) {
    const { skipQueue: _skip, ...rest } = options;
    store.queuePendingMessage({ sessionId: startSession, content, modelSettings: settings, ...rest });
    return startSession;
  }
  const project = activeProject();
  const userId = makeMessageId();
  const assistantId = makeMessageId();
  const user: ChatMessage = { id: userId, role: 'user', content, timestamp: Date.now() };
  if (options.fileReferences?.length) user.fileReferences = options.fileReferences;
  store.addMessage(user);
  store.addMessage({ id: assistantId, role: 'assistant', content: '', timestamp: Date.now() });
  store.setStreaming(true);

  let sessionId: string | null = null;
  try {
    sessionId = await ensureSession(content, settings);
    upsertLocalSessionPreview(sessionId, content, settings, project, options.modelRoute);
    await ensureAgentProjectContext(sessionId, project);
    const modelRoute = options.modelRoute ?? sessionRoute(sessionId, settings);
    if (!modelRoute) throw createClientFault(GENERIC_FAULT);
    const preferredPluginIds = [...new Set(options.preferredPluginIds ?? [])];
    const permissionMode = options.permissionMode ?? storedPermissionMode;
    const responseLocale = currentLanguage().toLowerCase().startsWith('zh') ? 'zh-CN' : 'en-US';
    const bindRequest = { sessionId, modelRoute, preferredPluginIds, permissionMode, responseLocale };
    await invokeCommand('agent_session_bind', { request: bindRequest });
    const runRequest: Record<string, unknown> = {
      sessionId,
      prompt: content,
      modelRoute,
      preferredPluginIds,
      permissionMode,
      clientUserMessageId: userId,
      clientAssistantMessageId: assistantId,
      thinkingLevel: settings.reasoningMode === 'disabled' ? 'off' : settings.reasoningMode,
    };
    if (options.fileReferences?.length) runRequest.fileReferences = options.fileReferences;
    const summary = await invokeCommand<AgentRunSummary>('agent_runtime_run', { request: runRequest });
    const now = useChatStore.getState();
    if (isRunSummary(summary)) {
      now.upsertAgentRun(summary);
      now.setCurrentAgentExecutionId(summary.executionId);
      now.updateMessage(assistantId, { agentExecutionId: summary.executionId, content: '' });
    }
    if (project) {
      if ((projectPools.get(project.id) ?? []).length === 0) void warmProjectPool(project.id).catch(() => {});
    } else if (defaultPool.length < DEFAULT_SESSION_POOL_TARGET) refillDefaultPool();
    now.setStreaming(true);
    return sessionId;
  } catch (rejection) {
    const fault = normalizeClientFault(rejection);
    if (sessionId && sessionId !== startSession) await undoCreatedSession(sessionId, project);
    const now = useChatStore.getState();
    now.updateMessage(assistantId, { content: formatFaultText(fault), error: true });
    now.setStreaming(false);
    return null;
  }
}

export async function cancelStream(): Promise<void> {
  const executionId = useChatStore.getState().currentAgentExecutionId;
  if (executionId) {
    try {
      const summary = await invokeCommand<unknown>('agent_runtime_cancel', { executionId }, {
        faultContext: { operation: 'agent.runtime.cancel', sourceKind: 'shell_ipc' },
      });
      if (isRunSummary(summary)) useChatStore.getState().upsertAgentRun(summary);
    } catch (rejection) {
      logClientFault('error', rejection, { operation: 'agent.runtime.cancel', sourceKind: 'shell_ipc' });
    }
  }
  useChatStore.getState().setStreaming(false);
}

// ---- lists -----------------------------------------------------------------

function toastFault(rejection: unknown, operation?: ClientFaultOperation): ClientFault {
  const fault = operation ? logClientFault('error', rejection, { operation, sourceKind: 'shell_ipc' }) : normalizeClientFault(rejection);
  pushFault(fault);
  return fault;
}

// Runs a command whose answer is not needed; a rejection is toasted and
// answers false, so the caller refreshes nothing.
async function invokeOrToast(command: string, args: Record<string, unknown>, operation: ClientFaultOperation): Promise<boolean> {
  try {
    await invokeCommand(command, args);
    return true;
  } catch (rejection) {
    toastFault(rejection, operation);
    return false;
  }
}

interface CloudSnapshot {
  enabled: boolean;
  sessions: SessionSummary[];
}

function cloudSnapshot(): Promise<CloudSnapshot | null> {
  if (cloudSyncInFlight) return cloudSyncInFlight;
  if (cloudSyncEndedAt > 0 && Date.now() - cloudSyncEndedAt < CLOUD_SYNC_MIN_INTERVAL_MS) return Promise.resolve(null);
  const request = (async () => {
    try {
      const answer = await invokeCommand<unknown>('chat_sync_snapshot');
      if (!isRow(answer)) return null;
      cloudSyncEnabled = answer.enabled === true;
      const sessions = (Array.isArray(answer.sessions) ? answer.sessions : []).filter(isRow).map(
        (row): SessionSummary => ({
          id: String(row.id),
          title: str(row.title),
          updatedAt: str(row.updated_at) ?? '',
          preview: str(row.preview),
          pinnedAt: str(row.pinned_at),
          source: 'cloud',
        }),
      );
      return { enabled: cloudSyncEnabled, sessions };
    } catch (rejection) {
      logClientFault('warn', rejection, { operation: 'chat.cloud.sync', sourceKind: 'shell_ipc' });
      return null;
    }
  })().finally(() => {
    cloudSyncEndedAt = Date.now();
    if (cloudSyncInFlight === request) cloudSyncInFlight = null;
  });
  cloudSyncInFlight = request;
  return request;
}

export async function loadSessions(): Promise<void> {
  let local: SessionSummary[];
  try {
    const rows = await invokeCommand<unknown>('chat_list_sessions');
    local = (Array.isArray(rows) ? rows : []).filter(isRow).map((row) => mapBackendSession(row));
  } catch (rejection) {
    toastFault(rejection, 'chat.sessions.list');
    return;
  }
  const localIds = new Set(local.map((s) => s.id));
  const kept = useChatStore.getState().sessions.filter((s) => !localIds.has(s.id) && (s.pendingSync || s.source === 'cloud'));
  useChatStore.getState().setSessions(sorted([...local, ...kept]));
  const snapshot = await cloudSnapshot();
  if (!snapshot?.enabled) return;
  const cloudIds = new Set(snapshot.sessions.map((s) => s.id));
  const optimistic = useChatStore.getState().sessions.filter((s) => s.pendingSync && !localIds.has(s.id) && !cloudIds.has(s.id));
  const cloud = snapshot.sessions.filter((s) => !localIds.has(s.id));
  useChatStore.getState().setSessions(sorted([...local, ...optimistic, ...cloud]));
}

export async function loadProjects(): Promise<void> {
  try {
    const rows = await invokeCommand<unknown>('project_context_list_projects');
    const projects = (Array.isArray(rows) ? rows : []).map(mapProject).filter((p): p is ChatProjectSummary => !!p && !isSessionWorkspace(p));
    useChatStore.getState().setProjects(projects);
  } catch (rejection) {
    toastFault(rejection, 'project.list');
  }
}

export async function loadArchivedSessions(): Promise<void> {
  try {
    const rows = await invokeCommand<unknown>('chat_list_archived_sessions');
    const list = (Array.isArray(rows) ? rows : []).filter(isRow).map((row) => mapBackendSession(row, undefined));
    useChatStore.getState().setArchivedSessions(list);
  } catch (rejection) {
    toastFault(rejection, 'chat.archived.list');
  }
}

// ---- conversations -----------------------------------------------------------

// An inquiry in progress belongs to the conversation it was asked in.
function clearInquiry(): void {
  useInquiryStore.getState().setPending(null);
  useInquiryStore.getState().setPreparingSessionId(null);
}

// A conversation whose history is being read: its agent events wait, and are
// handled in their order once the history and its followed run are in the
// store, so a reply streamed meanwhile reaches the message row the history
// brings instead of finding no message to go to.
let historyHold: { sessionId: string; waiting: Array<() => void> } | null = null;

// True when the event was kept for later; `handle` then runs at the release.
export function deferWhileHistoryLoads(sessionId: unknown, handle: () => void): boolean {
  if (!historyHold || historyHold.sessionId !== sessionId) return false;
  historyHold.waiting.push(handle);
  return true;
}

export async function switchToSession(sessionId: string): Promise<void> {
  const hold = { sessionId, waiting: [] as Array<() => void> };
  historyHold = hold;
  try {
    await loadConversation(sessionId);
  } finally {
    if (historyHold === hold) historyHold = null;
    for (const handle of hold.waiting) handle();
  }
}

async function loadConversation(sessionId: string): Promise<void> {
  const store = useChatStore.getState();
  store.setStreaming(false);
  if (store.currentSessionId !== sessionId) {
    clearInquiry();
    store.clearMessages();
    store.setCurrentAgentExecutionId(null);
  }
  const entry = store.sessions.find((s) => s.id === sessionId);
  store.setSessionId(sessionId);
  store.setCurrentProjectId(entry?.projectId ?? null);
  try {
    const rows =
      entry?.source === 'cloud'
        ? await invokeCommand<unknown>('chat_sync_load_history', { sessionId })
        : await invokeCommand<unknown>('chat_load_history', { sessionId, limit: HISTORY_LIMIT });
    if (useChatStore.getState().currentSessionId !== sessionId) return;
    const messages = (Array.isArray(rows) ? rows : [])
      .filter(isRow)
      .map(mapBackendMessage)
      .filter((m): m is ChatMessage => m !== null);
    const now = useChatStore.getState();
    now.setMessages(messages);
    for (const m of messages) if (m.agentRunSummary) now.upsertAgentRun(m.agentRunSummary);
  } catch (rejection) {
    toastFault(rejection, 'chat.history.load');
    if (useChatStore.getState().currentSessionId === sessionId) {
      useChatStore.getState().clearMessages();
      useChatStore.getState().setCurrentAgentExecutionId(null);
    }
    return;
  }
  try {
    await invokeCommand('agent_session_binding', { sessionId });
    const active = await invokeCommand<unknown>('agent_runtime_active_run', { sessionId });
    const now = useChatStore.getState();
    if (now.currentSessionId !== sessionId) return;
    if (isRunSummary(active)) {
      now.upsertAgentRun(active);
      now.setCurrentAgentExecutionId(active.executionId);
      now.setStreaming(true);
    } else {
      now.setCurrentAgentExecutionId(null);
    }
  } catch {
    // A session that was never bound has no run to follow.
  }
}

function clearConversation(): void {
  clearInquiry();
  const store = useChatStore.getState();
  store.setStreaming(false);
  store.clearMessages();
  store.setSessionId(null);
  store.setCurrentAgentExecutionId(null);
}

export function newConversation(): void {
  clearConversation();
  useChatStore.getState().setCurrentProjectId(null);
  refillDefaultPool();
}

export function newProjectConversation(projectId: string): void {
  clearConversation();
  useChatStore.getState().setCurrentProjectId(projectId);
  void warmProjectPool(projectId).catch(() => {});
}

export async function selectProject(projectId: string): Promise<void> {
  const store = useChatStore.getState();
  store.setStreaming(false);
  store.setCurrentProjectId(projectId);
  const newest = store.sessions.find((s) => s.projectId === projectId);
  if (newest) {
    await switchToSession(newest.id);
    return;
  }
  clearInquiry();
  store.clearMessages();
  store.setSessionId(null);
  store.setCurrentAgentExecutionId(null);
  void warmProjectPool(projectId).catch(() => {});
}

export async function archiveSessions(ids: string[]): Promise<{ failedIds: string[] }> {
  const unique = [...new Set(ids)];
  if (unique.length === 0) return { failedIds: [] };
  const failures: Array<{ id: string; fault: ClientFault }> = [];
  const archived: string[] = [];
  let anyLocal = false;
  let cloudKept = false;
  for (const sessionId of unique) {
    const entry = useChatStore.getState().sessions.find((s) => s.id === sessionId);
    try {
      if (entry?.source === 'cloud') {
        await invokeCommand('chat_sync_archive_session', { sessionId });
      } else {
        try {
          await invokeCommand('chat_sync_archive_session', { sessionId });
        } catch (rejection) {
          logClientFault('warn', rejection, { operation: 'chat.cloud.archive', sourceKind: 'shell_ipc' });
          cloudKept = true;
        }
        await invokeCommand('chat_archive_session', { sessionId });
        anyLocal = true;
      }
      archived.push(sessionId);
    } catch (rejection) {
      failures.push({ id: sessionId, fault: logClientFault('error', rejection, { operation: 'chat.session.archive', sourceKind: 'shell_ipc' }) });
    }
  }
  if (failures.length > 0) pushFault(failures[0].fault);
  // The dialog promised a cloud delete: say so when the cloud copy stayed.
  if (cloudKept && cloudSyncEnabled) pushToast(t('chat.cloudArchiveKept'), 'info');
  const gone = new Set(archived);
  const store = useChatStore.getState();
  const remaining = store.sessions.filter((s) => !gone.has(s.id));
  store.setSessions(remaining);
  if (anyLocal) void loadArchivedSessions();
  const current = useChatStore.getState().currentSessionId;
  if (current && gone.has(current)) {
    if (remaining[0]) await switchToSession(remaining[0].id);
    else newConversation();
  }
  return { failedIds: failures.map((f) => f.id) };
}

export async function archiveSession(sessionId: string): Promise<void> {
  const { failedIds } = await archiveSessions([sessionId]);
  if (failedIds.length > 0) throw createClientFault(GENERIC_FAULT);
}

export async function renameSession(sessionId: string, title: string): Promise<void> {
  const trimmed = title.trim();
  if (!trimmed) return;
  const entry = useChatStore.getState().sessions.find((s) => s.id === sessionId);
  const command = entry?.source === 'cloud' ? 'chat_sync_rename_session' : 'chat_rename_session';
  if (!(await invokeOrToast(command, { sessionId, title: trimmed }, 'chat.session.rename'))) return;
  const store = useChatStore.getState();
  store.setSessions(store.sessions.map((s) => (s.id === sessionId ? { ...s, title: trimmed } : s)));
}

export async function restoreSession(sessionId: string): Promise<void> {
  if (!(await invokeOrToast('chat_restore_session', { sessionId }, 'chat.session.restore'))) return;
  await Promise.all([loadSessions(), loadArchivedSessions()]);
}

// ---- projects ----------------------------------------------------------------

export async function addLocalProject(): Promise<void> {
  try {
    const [path] = await openDialog({ directory: true, multiple: false, title: t('chat.addLocalProjectTitle') });
    if (!path) return;
    await invokeCommand('project_context_add_project', { path });
  } catch (rejection) {
    toastFault(rejection);
    return;
  }
  await loadProjects();
}

export async function renameProject(projectId: string, name: string): Promise<void> {
  if (!name.trim()) return;
  if (!(await invokeOrToast('project_context_rename_project', { projectId, name: name.trim() }, 'project.rename'))) return;
  await loadProjects();
}

export async function deleteProject(projectId: string): Promise<void> {
  if (!(await invokeOrToast('project_context_delete_project', { projectId }, 'project.delete'))) return;
  await Promise.all([loadProjects(), loadSessions()]);
}

export async function setChatMessageFeedback(messageId: string, rating: 'up' | 'down' | null): Promise<void> {
  const store = useChatStore.getState();
  const before = store.messages.find((m) => m.id === messageId)?.feedback;
  store.updateMessage(messageId, { feedback: rating ?? undefined });
  try {
    await invokeCommand('chat_set_message_feedback', { messageId, rating });
  } catch (rejection) {
    useChatStore.getState().updateMessage(messageId, { feedback: before });
    toastFault(rejection, 'chat.feedback.save');
  }
}

// ---- start-up ----------------------------------------------------------------

function bounded<T>(work: Promise<T>, ms: number): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(createClientFault(RUNTIME_FAULT)), ms);
  });
  return Promise.race([work, bound]).finally(() => clearTimeout(timer));
}

async function runEnvironmentCheck(): Promise<void> {
  const [state, sessionIds] = await Promise.all([
    bounded(
      invokeCommand<{ phase?: unknown } | null>('agent_runtime_prepare', undefined, {
        faultContext: { operation: 'agent.runtime.startup_prepare', sourceKind: 'shell_ipc' },
      }),
      ENVIRONMENT_CHECK_TIMEOUTS.runtimeMs,
    ),
    bounded(warmDefaultPool(1), ENVIRONMENT_CHECK_TIMEOUTS.defaultSessionMs),
  ]);
  if ((state?.phase !== 'ready' && state?.phase !== 'running') || sessionIds.length === 0) throw createClientFault(RUNTIME_FAULT);
  await bounded(checkBinding(sessionIds[0]), ENVIRONMENT_CHECK_TIMEOUTS.sessionClientMs);
}

let startupPreparation: Promise<void> = Promise.resolve();

export function prepareStartupEnvironment(): Promise<void> {
  startupPreparation = (async () => {
    try {
      await runEnvironmentCheck();
    } catch (rejection) {
      resetStartupEnvironmentWarmups();
      throw normalizeClientFault(rejection);
    }
    refillDefaultPool();
  })();
  return startupPreparation;
}

// Settles after the newest preparation and whatever its caller made of it.
export function startupPreparationSettled(): Promise<void> {
  return startupPreparation.then(
    () => {},
    () => {},
  );
}
