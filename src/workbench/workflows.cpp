/*
 * Answers the workflow list and the workflow detail by combining table columns with what can be
 * read from the stored draft document. Both queries pass their rows through the same row reader
 * and the same summary builder, so the shared keys have one source. The detail then adds graph,
 * revisions and linked session from further queries, run one after another without a transaction.
 * Draft JSON is read leniently: a member that is missing or of the wrong type gives a default or
 * drops the element, while column and query errors end the call. The overview figures use no
 * storage.
 */
#include "workbench/workflows.hpp"

#include "workflow_designer/run_on_files.hpp"

namespace orvane::workbench {

namespace {

// The instr test equals 1 only when the message begins with the bound text; a later occurrence
// does not count. Without such a message MAX gives NULL and so does strftime, which leaves
// last_run NULL. The LEFT JOINs keep workflows that have no originating session or project.
constexpr std::string_view kListSql =
    "SELECT\n"
    "w.id, w.name, w.description, w.draft_document, w.is_preset,\n"
    "w.status AS template_status,\n"
    "p.name AS project_name,\n"
    // The start of the newest run on files: the run's prompt, stored as a user
    // message of one of the workflow's sessions.
    "(SELECT strftime('%Y-%m-%dT%H:%M:%SZ', MAX(m.created_at))\n"
    "FROM chat_sessions rs JOIN chat_messages m ON m.session_id = rs.id\n"
    "WHERE rs.workflow_id = w.id AND m.role = 'user' AND instr(m.content, ?) = 1) AS last_run\n"
    "FROM workflows w\n"
    "LEFT JOIN chat_sessions cs ON cs.id = w.created_from_chat_session_id\n"
    "LEFT JOIN chat_projects p ON p.id = cs.project_id\n"
    "ORDER BY w.is_preset DESC, w.updated_at DESC";

// Columns 0 to 5 must stay in step with kListSql because read_workflow reads both by position;
// columns 6 to 8 are read by the detail query alone.
constexpr std::string_view kDetailSql =
    "SELECT id, name, description, draft_document, is_preset, status, current_draft_revision_id,\n"
    "current_published_revision_id, created_from_chat_session_id\n"
    "FROM workflows\n"
    "WHERE id = ?";

constexpr std::string_view kRevisionsSql =
    "SELECT id, version_number, note, source_chat_session_id, created_at\n"
    "FROM workflow_revisions\n"
    "WHERE workflow_id = ?\n"
    "ORDER BY version_number DESC";

constexpr std::string_view kLinkedSessionSql =
    "SELECT id\n"
    "FROM chat_sessions\n"
    "WHERE workflow_id = ?\n"
    "ORDER BY updated_at DESC\n"
    "LIMIT 1";

// The false argument turns off parse exceptions, so bad text comes back as a discarded value and
// ends up as nullopt. Valid JSON that is not an object, such as [], is still returned; member()
// copes with it later.
std::optional<Json> parse_document(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  Json parsed = Json::parse(*text, nullptr, false);
  if (parsed.is_discarded()) return std::nullopt;
  return parsed;
}

Record opt_json(const std::optional<std::string>& text) { return text ? Record(*text) : Record(nullptr); }

// The result points into `value` and must not outlive it. A non-object is treated like an object
// without the key.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

// A member of another type counts as missing, so an id of 7 is no id.
std::optional<std::string> string_member(const Json& value, std::string_view key) {
  const Json* m = member(value, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->get<std::string>();
}

// Only the JSON literal true counts; the text "true" and the number 1 do not.
bool is_true(const Json* value) { return value != nullptr && value->is_boolean() && value->get<bool>(); }

// The designer's draft document names the flag in camel case, older documents
// in snake case; either marks the step as waiting for approval.
bool requires_approval(const Json& node) {
  return is_true(member(node, "requires_approval")) || is_true(member(node, "requiresApproval"));
}

// An element without a string id yields nullopt and is left out of the graph. The other members
// have fallbacks: for {"id":"a","node_type":"x"} both label and type become "x", and for
// {"id":"a"} the label is empty and the type "deterministic".
std::optional<Record> to_node(const Json& element) {
  auto id = string_member(element, "id");
  if (!id) return std::nullopt;
  auto label = string_member(element, "label");
  if (!label) label = string_member(element, "node_type");
  const Json* type_member = member(element, "type");
  // This fallback depends on absence, not on type: a "type" that is present but not a string goes
  // straight to "deterministic", even beside a valid node_type.
  if (type_member == nullptr) type_member = member(element, "node_type");
  std::string type =
      type_member != nullptr && type_member->is_string() ? type_member->get<std::string>() : "deterministic";
  auto sub = string_member(element, "sub");
  return Record{{"id", *id},
                {"label", label.value_or("")},
                {"type", type},
                {"status", requires_approval(element) ? "paused" : "idle"},
                {"sub", sub ? Record(*sub) : Record(nullptr)}};
}

// One workflow row detached from the statement's cursor. The two revision ids and created_from are
// filled by the detail query only and stay empty in the list.
struct WorkflowRow {
  std::string id, name, status;
  std::optional<std::string> description, draft_document, draft_revision, published_revision, created_from;
  bool is_preset = false;
};

// Both statements select id, name, description, draft_document, is_preset and
// status as their first six columns.
TextResult<WorkflowRow> read_workflow(const Row& row) {
  WorkflowRow w;
  auto id = row.text(0);
  if (!id) return text_error(id.error());
  auto name = row.text(1);
  if (!name) return text_error(name.error());
  auto preset = row.int64(4);
  if (!preset) return text_error(preset.error());
  auto status = row.text(5);
  if (!status) return text_error(status.error());
  w.id = std::move(*id);
  w.name = std::move(*name);
  w.status = std::move(*status);
  w.description = row.opt_text(2);
  w.draft_document = row.opt_text(3);
  w.is_preset = *preset != 0;
  return w;
}

// Keys common to the list and the detail. The run count and average duration are constants here.
// An empty stored status shows as "idle" under "status", while "templateStatus" keeps the stored
// text.
Record summary(const WorkflowRow& w, std::uint32_t node_count, Record project_name, Record last_run = nullptr) {
  return Record{{"id", w.id},
                {"name", w.name},
                {"description", opt_json(w.description)},
                {"isPreset", w.is_preset},
                {"templateStatus", w.status},
                {"nodeCount", node_count},
                {"runs", 0},
                {"avgDuration", nullptr},
                {"lastRun", std::move(last_run)},
                {"status", w.status.empty() ? "idle" : w.status},
                {"projectName", std::move(project_name)}};
}

// Returns a copy, so the loops below can range over the result directly: the range-for keeps the
// temporary alive until the loop ends.
Json member_array(const Json& document, std::string_view key) {
  const Json* m = member(document, key);
  return m != nullptr && m->is_array() ? *m : Json::array();
}

}  // namespace

runtime::Task<TextResult<Record>> workflow_list(storage::StorageEngine& storage) {
  Record out = Record::array();
  // Binds the single placeholder of kListSql, the text a run's prompt has to begin with.
  std::vector<Json> params = {std::string(workflow_designer::kRunPromptHead)};
  auto ran = co_await for_each_row(storage, kListSql, params, [&](const Row& row) -> TextResult<void> {
    auto w = read_workflow(row);
    if (!w) return text_error(w.error());
    auto document = parse_document(w->draft_document);
    std::uint32_t count = 0;
    // Counts the raw array elements, before any check for an id. The detail counts converted
    // nodes, so with three elements of which one has no id the list says 3 and the detail 2.
    if (document) count = static_cast<std::uint32_t>(member_array(*document, "nodes").size());
    out.push_back(summary(*w, count, opt_json(row.opt_text(6)), opt_json(row.opt_text(7))));
    return {};
  });
  if (!ran) co_return text_error(std::move(ran.error()));
  co_return out;
}

runtime::Task<TextResult<Record>> workflow_get_detail_impl(storage::StorageEngine& storage, std::string workflow_id) {
  WorkflowRow w;
  // The same single parameter serves the workflow, revision and session statements below.
  std::vector<Json> by_key = {workflow_id};
  auto found = co_await first_row(storage, kDetailSql, by_key, [&](const Row& row) -> TextResult<void> {
    auto read = read_workflow(row);
    if (!read) return text_error(read.error());
    w = std::move(*read);
    w.draft_revision = row.opt_text(6);
    w.published_revision = row.opt_text(7);
    w.created_from = row.opt_text(8);
    return {};
  });
  if (!found) co_return text_error(std::move(found.error()));
  // Two levels are tested: the outer result reports a failed query, the inner flag whether a row
  // was there.
  if (!*found) co_return text_error(std::string(kRowNotFound));

  Json document;
  // A draft that is NULL or not JSON is replaced by an empty document carrying the row's name and
  // description, so the code below and the caller get the usual shape.
  if (auto parsed = parse_document(w.draft_document)) {
    document = std::move(*parsed);
  } else {
    document = Json{{"name", w.name},
                    {"description", w.description ? Json(*w.description) : Json(nullptr)},
                    {"nodes", Json::array()},
                    {"connections", Json::array()},
                    {"settings", Json::object()},
                    {"tests", Json::array()},
                    {"openQuestions", Json::array()}};
  }

  Record nodes = Record::array();
  for (const auto& element : member_array(document, "nodes"))
    if (auto node = to_node(element)) nodes.push_back(std::move(*node));
  Record edges = Record::array();
  for (const auto& element : member_array(document, "connections")) {
    auto from = string_member(element, "from");
    auto to = string_member(element, "to");
    // An edge needs both ends as strings. Its ends are not compared with the node list, so an edge
    // may name a node that was dropped above.
    if (from && to) edges.push_back(Record{{"from", *from}, {"to", *to}});
  }

  Record revisions = Record::array();
  auto listed = co_await for_each_row(storage, kRevisionsSql, by_key, [&](const Row& row) -> TextResult<void> {
    auto id = row.text(0);
    if (!id) return text_error(id.error());
    auto version = row.int64(1);
    if (!version) return text_error(version.error());
    auto created = row.text(4);
    if (!created) return text_error(created.error());
    // Comparing an empty optional with an id gives false, so a workflow without a draft or
    // published pointer has that flag false on every revision.
    revisions.push_back(Record{{"id", *id},
                               {"versionNumber", *version},
                               {"note", opt_json(row.opt_text(2))},
                               {"sourceChatSessionId", opt_json(row.opt_text(3))},
                               {"createdAt", *created},
                               {"isCurrentDraft", w.draft_revision == *id},
                               {"isPublished", w.published_revision == *id}});
    return {};
  });
  if (!listed) co_return text_error(std::move(listed.error()));

  std::optional<std::string> linked;
  auto session = co_await first_row(storage, kLinkedSessionSql, by_key, [&](const Row& row) -> TextResult<void> {
    auto id = row.text(0);
    if (!id) return text_error(id.error());
    linked = *id;
    return {};
  });
  if (!session) co_return text_error(std::move(session.error()));
  // A session that currently points at the workflow wins; the session it was created from is used
  // only when there is none.
  if (!linked) linked = w.created_from;

  auto count = static_cast<std::uint32_t>(nodes.size());
  // kDetailSql selects neither project nor last run, so both are null in the detail.
  Record detail = summary(w, count, nullptr);
  detail["workflowStatus"] = w.status;
  detail["draftRevisionId"] = opt_json(w.draft_revision);
  detail["publishedRevisionId"] = opt_json(w.published_revision);
  detail["linkedChatSessionId"] = opt_json(linked);
  detail["draftDocument"] = sorted(document);
  detail["nodes"] = std::move(nodes);
  detail["edges"] = std::move(edges);
  detail["revisions"] = std::move(revisions);
  co_return detail;
}

Record overview_stats() {
  // The hit rate has its own array of doubles so that it is written as 0.0, while the counts stay
  // integers.
  const Record zeros = Record::array({0, 0, 0, 0, 0, 0, 0});
  const Record float_zeros = Record::array({0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0});
  return Record{{"totalProcessed", 0},       {"ruleHitRate", 0.0},        {"openTasks", 0},
                {"cashOnHand", 0},           {"totalProcessedSpark", zeros}, {"ruleHitSpark", float_zeros},
                {"openTasksSpark", zeros},   {"cashSpark", zeros}};
}

}  // namespace orvane::workbench
