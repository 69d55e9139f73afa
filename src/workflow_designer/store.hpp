// The workflow tables' shared helpers: every workflow write goes through the
// one write actor (a statement, a transaction, or a checked transaction that
// rolls back when a listed statement changed no row), and every failure
// reaches the page as the plain text of its error.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/fwd.hpp"
#include "contracts/error.hpp"
#include "runtime/runtime.hpp"
#include "storage/fwd.hpp"
#include "workbench/db.hpp"

namespace orvane::workflow_designer {

using Json = nlohmann::json;
using Record = nlohmann::ordered_json;
using workbench::TextResult;
using workbench::text_error;
using Owner = std::optional<std::string>;
using Statement = std::pair<std::string, std::vector<Json>>;

// The display text of an error, as the page shows it.
std::string map_err(const OrvaneError& error);

runtime::Task<TextResult<void>> exec_write(storage::StorageEngine& storage, std::string_view sql, std::vector<Json> params);
runtime::Task<TextResult<void>> exec_transaction(storage::StorageEngine& storage, std::vector<Statement> statements);
runtime::Task<TextResult<void>> exec_transaction_checked(storage::StorageEngine& storage,
                                                         std::vector<Statement> statements,
                                                         std::vector<std::size_t> checked);

// data directory / "workflow-workspaces" / id; touches nothing.
std::filesystem::path workflow_workspace_dir(const std::filesystem::path& data_dir, std::string_view workflow_id);
// True when the id is one plain path component, so it may name a folder.
bool is_plain_path_component(std::string_view id);

// The signed-in account (`user_id` when not blank, used untrimmed), else none.
Owner current_owner_user_id(const config::ConfigService& config);

// The owner rule of every session query: binds (owner, owner).
inline constexpr std::string_view kOwnerMatch = "((? IS NULL AND owner_user_id IS NULL) OR owner_user_id = ?)";
inline Json owner_param(const Owner& owner) { return owner ? Json(*owner) : Json(nullptr); }

inline Json opt_json(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

runtime::Task<TextResult<bool>> workflow_exists(storage::StorageEngine& storage, std::string workflow_id);

// The workflow's current_draft_revision_id; none for a NULL or a missing row.
runtime::Task<TextResult<std::optional<std::string>>> draft_revision_of(storage::StorageEngine& storage,
                                                                        std::string workflow_id);

}  // namespace orvane::workflow_designer
