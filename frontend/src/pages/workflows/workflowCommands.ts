// The workflow and workbench commands the workflows pages call, with the
// records they answer. Every call rejects with a ClientFault, shown through
// the fault presentation.

import { invokeCommand } from '../../lib/invokeCommand';
import type { DraftDocument } from './workflowDocument';

export interface WorkflowSummary {
  id: string;
  name: string;
  description: string | null;
  isPreset: boolean;
  templateStatus: string;
  nodeCount: number;
  runs: number;
  avgDuration: string | null;
  lastRun: string | null;
  status: string;
  projectName: string | null;
}

export interface WorkflowRevision {
  id: string;
  versionNumber: number;
  note: string | null;
  sourceChatSessionId: string | null;
  createdAt: string;
  isCurrentDraft: boolean;
  isPublished: boolean;
}

export interface WorkflowDetail extends WorkflowSummary {
  workflowStatus: string;
  draftRevisionId: string | null;
  publishedRevisionId: string | null;
  linkedChatSessionId: string | null;
  draftDocument: unknown;
  revisions: WorkflowRevision[];
}

export interface OverviewStats {
  totalProcessed: number;
  ruleHitRate: number;
  openTasks: number;
  cashOnHand: number;
}

export interface ContinueSession {
  workflowId: string;
  sessionId: string;
  projectId: string | null;
  projectName: string | null;
  projectPath: string | null;
}

export interface RunOnFilesResult {
  workflowId: string;
  projectId: string;
  projectName: string;
  projectPath: string;
  sessionId: string;
  executionId: string;
}

export interface RuntimeStatus {
  available: boolean;
  host: string;
  port: number;
  base_url: string;
  error: string | null;
}

export interface ExportResult {
  workflow_id: string;
  package_dir: string;
  html_path: string;
  manifest_path: string;
}

export const workflows = {
  list: () => invokeCommand<WorkflowSummary[]>('workflow_list'),
  detail: (workflowId: string) => invokeCommand<WorkflowDetail>('workflow_get_detail', { workflowId }),
  stats: () => invokeCommand<OverviewStats>('overview_get_stats'),
  create: (name: string, draftDocument: DraftDocument | null, sourceChatSessionId: string | null) =>
    invokeCommand<string>('workflow_create_template', { name, description: draftDocument?.description ?? null, draftDocument, sourceChatSessionId }),
  saveDraft: (workflowId: string, draftDocument: DraftDocument, linkedChatSessionId: string | null) =>
    invokeCommand<null>('workflow_save_draft', { workflowId, draftDocument, linkedChatSessionId }),
  rename: (workflowId: string, name: string) => invokeCommand<null>('workflow_rename', { workflowId, name }),
  createRevision: (workflowId: string, note: string | null, sourceChatSessionId: string | null) =>
    invokeCommand<{ revisionId: string; versionNumber: number }>('workflow_create_revision', { workflowId, note, sourceChatSessionId }),
  publish: (workflowId: string, revisionId: string) => invokeCommand<null>('workflow_publish_revision', { workflowId, revisionId }),
  restore: (workflowId: string, revisionId: string) => invokeCommand<null>('workflow_restore_revision', { workflowId, revisionId }),
  remove: (workflowId: string) => invokeCommand<null>('workflow_delete', { workflowId }),
  chatSession: (workflowId: string, title: string | null) =>
    invokeCommand<string>('workflow_get_or_create_chat_session', { workflowId, title }),
  continueSession: (workflowId: string) => invokeCommand<ContinueSession | null>('workflow_resolve_continue_session', { workflowId }),
  runOnFiles: (workflowId: string, folderPath: string) => invokeCommand<RunOnFilesResult>('workflow_run_on_files', { workflowId, folderPath }),
  runtimeStatus: () => invokeCommand<RuntimeStatus>('workflow_html_runtime_status'),
  exportHtml: (request: unknown) => invokeCommand<ExportResult>('workflow_html_runtime_export_package', { request }),
};
