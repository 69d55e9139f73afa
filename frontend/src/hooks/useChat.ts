// The chat controller's operations for components. All state lives in the
// chat store and the controller's module state, so the operations are one
// stable object shared by every caller.
import * as controller from '../lib/chatController';

const operations = {
  sendMessage: controller.sendMessage,
  cancelStream: controller.cancelStream,
  loadSessions: controller.loadSessions,
  loadProjects: controller.loadProjects,
  loadArchivedSessions: controller.loadArchivedSessions,
  switchToSession: controller.switchToSession,
  newConversation: controller.newConversation,
  newProjectConversation: controller.newProjectConversation,
  selectProject: controller.selectProject,
  archiveSession: controller.archiveSession,
  archiveSessions: controller.archiveSessions,
  renameSession: controller.renameSession,
  restoreSession: controller.restoreSession,
  addLocalProject: controller.addLocalProject,
  renameProject: controller.renameProject,
  deleteProject: controller.deleteProject,
} as const;

export type ChatOperations = typeof operations;

export function useChat(): ChatOperations {
  return operations;
}
