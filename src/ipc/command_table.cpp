/*
 * Gathers the command rows that every area contributes into one vector, sorts it, and answers
 * lookups by name with a binary search. The table is built when it is first asked for, by a lookup
 * or by a caller that wants all rows, and is not changed afterwards. Sorting and searching share
 * one ordering function, and the search is correct only while both use it.
 */
#include "ipc/command_table.hpp"

#include <algorithm>
#include <vector>

#include "commands/actions.hpp"
#include "commands/agent_runtime.hpp"
#include "commands/agent_session.hpp"
#include "commands/ai_assistant_commands.hpp"
#include "commands/auth.hpp"
#include "commands/bug_report.hpp"
#include "commands/capability_nodes.hpp"
#include "commands/chat.hpp"
#include "commands/chat_attachments.hpp"
#include "commands/chat_ephemeral.hpp"
#include "commands/chat_sync.hpp"
#include "commands/confirmations.hpp"
#include "commands/document_conversion.hpp"
#include "commands/export.hpp"
#include "commands/generative_ui.hpp"
#include "commands/goal.hpp"
#include "commands/im_runtime.hpp"
#include "commands/inquiry_drafts.hpp"
#include "commands/llm_account_test.hpp"
#include "commands/llm_health.hpp"
#include "commands/llm_providers.hpp"
#include "commands/maturity.hpp"
#include "commands/mcp_config.hpp"
#include "commands/mcp_market.hpp"
#include "commands/mcp_oauth.hpp"
#include "commands/memory.hpp"
#include "commands/news.hpp"
#include "commands/office_capability.hpp"
#include "commands/help_think.hpp"
#include "commands/hot_content.hpp"
#include "commands/plugin_market.hpp"
#include "commands/plugin_updates.hpp"
#include "commands/project_context.hpp"
#include "commands/python_runtime.hpp"
#include "commands/queries.hpp"
#include "commands/script_nodes.hpp"
#include "commands/settings.hpp"
#include "commands/skills.hpp"
#include "commands/system.hpp"
#include "commands/true_sources.hpp"
#include "commands/tool_plugins.hpp"
#include "commands/workflow_designer.hpp"
#include "commands/workflow_html_runtime.hpp"

namespace orvane::ipc {

namespace {

// Length decides first, so "goal" comes before "alpha" (4 bytes against 5); bytes are compared
// only between names of equal length, as in "abc" before "abd". Most comparisons can thus end
// without reading the text. Equal names give false both ways, as std::sort and std::lower_bound
// require.
bool shorter(std::string_view a, std::string_view b) {
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

std::vector<CommandEntry> build() {
  std::vector<CommandEntry> rows;
  // One line per command area.
  const std::span<const CommandEntry> areas[] = {
      commands::system::entries(),
      commands::settings::entries(),
      commands::auth::entries(),
      commands::llm_providers::entries(),
      commands::llm_account_test::entries(),
      commands::ai_assistant_commands::entries(),
      commands::news::entries(),
      commands::export_files::entries(),
      commands::llm_health::entries(),
      commands::bug_report::entries(),
      commands::chat::entries(),
      commands::chat_attachments::entries(),
      commands::chat_ephemeral::entries(),
      commands::chat_sync::entries(),
      commands::memory::entries(),
      commands::agent_runtime::entries(),
      commands::agent_session::entries(),
      commands::skills::entries(),
      commands::queries::entries(),
      commands::actions::entries(),
      commands::confirmations::entries(),
      commands::inquiry_drafts::entries(),
      commands::mcp_market::entries(),
      commands::mcp_config::entries(),
      commands::mcp_oauth::entries(),
      commands::script_nodes::entries(),
      commands::maturity::entries(),
      commands::capability_nodes::entries(),
      commands::generative_ui::entries(),
      commands::project_context::entries(),
      commands::plugin_market::entries(),
      commands::im_runtime::entries(),
      commands::hot_content::entries(),
      commands::python_runtime::entries(),
      commands::plugin_updates::entries(),
      commands::workflow_designer::entries(),
      commands::workflow_html_runtime::entries(),
      commands::document_conversion::entries(),
      commands::goal::entries(),
      commands::office_capability::entries(),
      commands::help_think::entries(),
      commands::true_sources::entries(),
      commands::tool_plugins::entries(),
  };
  // Rows are copied, but their names stay views: the text behind them must live as long as the
  // table.
  for (auto area : areas)
    rows.insert(rows.end(), area.begin(), area.end());
  // The sort is not stable and nothing here rejects duplicates, so a name must occur in one row
  // only for its lookup to have a definite result.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return shorter(a.name, b.name); });
  return rows;
}

}  // namespace

// The language makes initialisation of a local static safe when several threads arrive at once.
// Since the vector never grows later, spans and row pointers taken from it stay valid until static
// destruction.
std::span<const CommandEntry> command_table() {
  static const std::vector<CommandEntry> table = build();
  return table;
}

// Returns null for an unknown name.
const CommandEntry* find_command(std::string_view name) {
  auto table = command_table();
  auto it = std::lower_bound(table.begin(), table.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return shorter(e.name, n); });
  // The search yields the first row not ordered before the name, which need not be a match: among
  // "ab", "xyz" and "list", a search for "abc" stops at "xyz". A name ordered after every row
  // gives end, which must be ruled out before the row is read.
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace orvane::ipc
