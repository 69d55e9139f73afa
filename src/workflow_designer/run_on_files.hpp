// Running a workflow on the real files of a folder: the folder becomes a
// project of the owner, the workflow gets one agent chat session in it, and
// one agent run starts with a prompt made from the workflow. Answers once the
// run has started; the page follows it through the agent events.
#pragma once

#include <memory>

#include "agent_runtime/fwd.hpp"
#include "chat/permission_mode.hpp"
#include "chat/project.hpp"
#include "llm/fwd.hpp"
#include "project_context/fwd.hpp"
#include "workflow_designer/store.hpp"

namespace orvane::workflow_designer {

// How every run prompt begins; the workflow queries find the runs of a
// workflow among its sessions' messages by it.
inline constexpr std::string_view kRunPromptHead = "请在当前项目目录的真实文件上执行工作流「";

struct RunOnFilesServices {
  storage::StorageEngine& storage;
  project_context::ProjectContextManager& projects;
  std::shared_ptr<agent_runtime::service::AgentRuntimeService> agent;
  llm::provider::LlmProviderService& providers;
  Owner owner;
  chat::ChatPermissionMode permission_mode;
};

struct PreparedRunOnFiles {
  std::string workflow_id;
  chat::project::ChatProject project;
  std::string session_id;
  std::string prompt;
};

std::string build_run_on_files_prompt(std::string_view name, const std::optional<std::string>& description,
                                      const std::optional<std::string>& draft_document);

runtime::Task<TextResult<std::string>> get_or_create_run_on_files_session(storage::StorageEngine& storage, Owner owner,
                                                                          std::string workflow_id,
                                                                          std::string project_id,
                                                                          std::string workflow_name);

runtime::Task<TextResult<PreparedRunOnFiles>> prepare_run_on_files(storage::StorageEngine& storage,
                                                                   project_context::ProjectContextManager& projects,
                                                                   Owner owner, std::string workflow_id,
                                                                   std::string folder_path);

// {workflowId, projectId, projectName, projectPath, sessionId, executionId}.
runtime::Task<TextResult<Record>> workflow_run_on_files_impl(RunOnFilesServices services, std::string workflow_id,
                                                             std::string folder_path);

}  // namespace orvane::workflow_designer
