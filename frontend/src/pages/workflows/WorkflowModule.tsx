// The workflows pages under "/workflows/*": the list ("/workflows" and
// "/workflows/all"), the workbench with its kanban, goals, reviews,
// confirmations and adapters ("/workflows/builder", the rail's target and
// where "/goals" and "/kanban" lead), and one workflow's canvas
// ("/workflows/<id>/builder").

import { Navigate, Route, Routes } from 'react-router';
import { WorkbenchPage } from './WorkbenchPage';
import { WorkflowBuilderPage } from './WorkflowBuilderPage';
import { WorkflowListPage } from './WorkflowListPage';

export default function WorkflowModule() {
  return (
    <Routes>
      <Route index element={<WorkflowListPage />} />
      <Route path="all" element={<WorkflowListPage />} />
      <Route path="builder" element={<WorkbenchPage />} />
      <Route path=":workflowId/builder" element={<WorkflowBuilderPage />} />
      <Route path="*" element={<Navigate to="/workflows/all" replace />} />
    </Routes>
  );
}
