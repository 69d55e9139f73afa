/*
 * Checks the JSON boundary of the agent's product records: what the writers emit for absent values
 * and field order, and what the readers accept, default or refuse. Written records are compared as
 * ordered JSON, so the order of their keys is part of the expectation. Requests are read from an
 * object or from a positional array, and the two forms treat left-out optional fields differently.
 * Most refusals are compared by their full error text, so rewording a message or reordering a
 * record's fields breaks tests here. The last test runs a table of JSON texts through the request
 * readers and compares just the outcome, while the earlier ones also look at the values read.
 */
#include <gtest/gtest.h>

#include "agent_runtime/product/records.hpp"
#include "agent_runtime/product/requests.hpp"

#include <functional>
#include <map>

namespace orvane::agent_runtime::product {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Relies on ordered_json keeping insertion order; plain json sorts its keys, and a comparison
// would then say nothing about the order in which a writer emits its fields.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A valid route for the requests below. It leaves out the account, which the reader must accept.
// It is read inside test bodies, after static initialisation has finished.
const json kRoute = {{"accessMode", "managed"}, {"providerId", "orvane"}, {"modelId", "m"}};

TEST(AgentProductRecords, RuntimeStateReady) {
  // The argument is the number of active runs, and it also decides the phase: 0 gives "ready"
  // here, 7 gives "running" at the end of this test.
  auto idle = to_json(ProductAgentRuntimeState::ready(0));
  EXPECT_EQ(keys_of(idle), (std::vector<std::string>{"runtimeId", "engine", "version", "phase", "capabilities",
                                                     "activeRunCount", "lastErrorCode", "updatedAt"}));
  EXPECT_EQ(idle["runtimeId"], "pi");
  EXPECT_EQ(idle["engine"], "pi");
  EXPECT_EQ(idle["version"], "0.82.1");
  EXPECT_EQ(idle["phase"], "ready");
  // Array comparison is by position, so inserting a capability in the middle or swapping two fails
  // just as dropping one does.
  EXPECT_EQ(idle["capabilities"], ordered_json({"messages", "thinking", "tools", "compaction", "retry", "extensions",
                                                "packages", "session_tree", "steering", "follow_up"}));
  EXPECT_EQ(idle["activeRunCount"], 0);
  EXPECT_TRUE(idle["lastErrorCode"].is_null());
  // The time differs from run to run, so the check covers its form alone: a string that carries
  // the UTC offset as "+00:00", not as "Z".
  EXPECT_TRUE(idle["updatedAt"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(ProductAgentRuntimeState::ready(7).phase, "running");
}

TEST(AgentProductRecords, AbsentValuesAreWrittenAsNull) {
  // Just the id and the status are set; the optional members stay empty, which is the case under
  // test.
  AgentRunSummary run;
  run.execution_id = "e";
  run.status = "running";
  auto written = to_json(run);
  for (const char* key : {"settledAt", "durationMs", "stopReason", "usage", "fault"}) {
    // Presence has to be asserted first: operator[] on a mutable JSON object inserts null for a
    // key it lacks, so the null check alone would pass for a field that was left out.
    ASSERT_TRUE(written.contains(key)) << key;
    EXPECT_TRUE(written[key].is_null()) << key;
  }
  // A count of zero is a value, not an absence, so it is written as 0.
  EXPECT_EQ(written["messageCount"], 0);

  AgentSessionTreeNode leaf;
  leaf.entry_id = "a";
  auto node = to_json(leaf);
  // A node without children still carries a list, so a reader can loop over it without testing for
  // null.
  EXPECT_EQ(node["children"], ordered_json::array());
  EXPECT_TRUE(node["parentEntryId"].is_null());
  // This also catches a parentEntryId that was not written: the lookup above would have appended
  // it after "children", and the order would no longer match.
  EXPECT_EQ(keys_of(node), (std::vector<std::string>{"entryId", "parentEntryId", "kind", "label", "preview",
                                                     "createdAt", "isCurrentLeaf", "children"}));

  SessionBinding bound;
  // The route gets a model id and no account, so the null rule is also tried on a record nested
  // inside another.
  bound.model_route = llm::provider::ModelRoute::managed("m");
  auto binding = to_json(bound);
  // The contains test comes first for the same reason as above; && stops before operator[] could
  // add the key.
  EXPECT_TRUE(binding.contains("lastUsedAt") && binding["lastUsedAt"].is_null());
  EXPECT_EQ(binding["modelRoute"]["accountId"], nullptr);
}

TEST(AgentProductRecords, SignInRecordsReadLeniently) {
  // "extra" is no error here, in contrast to the request readers below, which refuse a key they do
  // not know.
  auto status = read_provider_auth_status({{"providerId", "openai"}, {"authenticated", true}, {"extra", 1}});
  ASSERT_TRUE(status) << status.error().display();
  // The account was not given, and a missing optional field reads as empty.
  EXPECT_FALSE(status->account_id);
  EXPECT_FALSE(read_provider_auth_status({{"providerId", "openai"}}));
  // Lenient about extra keys does not mean lenient about types: the string "true" is not turned
  // into a boolean.
  EXPECT_FALSE(read_provider_auth_status({{"providerId", "openai"}, {"authenticated", "true"}}));
  // The positional form has five places, and nulls may fill the optional ones.
  EXPECT_TRUE(read_provider_auth_status(json::array({"p", nullptr, false, nullptr, nullptr})));
  // Stopping after the third element is refused even though the last two may be null: in an array
  // their places must be there.
  EXPECT_FALSE(read_provider_auth_status(json::array({"p", nullptr, false})));

  // Shared by both catalogs below, so they differ in nothing but modelIds.
  json method = {{"authType", "oauth"}, {"label", "Sign in"}, {"interactive", true}};
  // The inner braces around `method` make a list of one, and modelIds is present but empty.
  auto catalog = read_provider_auth_catalog(
      json::array({{{"providerId", "p"}, {"displayName", "P"}, {"authMethods", {method}}, {"modelIds", json::array()}}}));
  ASSERT_TRUE(catalog) << catalog.error().display();
  ASSERT_EQ(catalog->size(), 1u);
  EXPECT_TRUE((*catalog)[0].auth_methods[0].interactive);
  // An empty modelIds passed above; leaving the key out does not. The field has no default.
  auto no_models =
      read_provider_auth_catalog(json::array({{{"providerId", "p"}, {"displayName", "P"}, {"authMethods", {method}}}}));
  ASSERT_FALSE(no_models);
  EXPECT_EQ(no_models.error().detail(), "missing field `modelIds`");
}

// Fills all nine fields, optional ones included. Each call builds a fresh value, so a test may
// alter its copy without affecting other cases. In fileReferences the outermost braces are the
// list and the next pair is one reference; a second reference would go beside that one.
json full_run_request() {
  return {{"sessionId", "s"},
          {"prompt", "hi"},
          {"modelRoute", kRoute},
          {"preferredPluginIds", {"a"}},
          {"permissionMode", "default"},
          {"clientUserMessageId", "u"},
          {"clientAssistantMessageId", "m"},
          {"thinkingLevel", "high"},
          {"fileReferences", {{{"filename", "f"}, {"path", "/p"}, {"mimeType", "text/plain"}}}}};
}

TEST(AgentProductRequests, RunRequestStrictReading) {
  auto full = read_run_request(full_run_request());
  ASSERT_TRUE(full) << full.error().display();
  // The text "default" names a mode of its own. It is not the mode used when the field is missing,
  // which is FullAccess, as the minimal request below shows.
  EXPECT_EQ(full->permission_mode, chat::ChatPermissionMode::Default);
  EXPECT_EQ(full->file_references.size(), 1u);

  // Leaves out preferredPluginIds, permissionMode and fileReferences, and gives thinkingLevel as
  // null.
  auto minimal = read_run_request({{"sessionId", "s"},
                                   {"prompt", "hi"},
                                   {"modelRoute", kRoute},
                                   {"clientUserMessageId", "u"},
                                   {"clientAssistantMessageId", "m"},
                                   {"thinkingLevel", nullptr}});
  ASSERT_TRUE(minimal) << minimal.error().display();
  EXPECT_TRUE(minimal->preferred_plugin_ids.empty());
  EXPECT_EQ(minimal->permission_mode, chat::ChatPermissionMode::FullAccess);
  // For this optional string, null means the same as leaving the key out. A list is stricter: the
  // "null list" case below is refused.
  EXPECT_FALSE(minimal->thinking_level);

  // `change` names the alteration in failure output; `message` is the complete error text.
  struct Case {
    std::string change;
    json request;
    std::string message;
  };
  // Replaces a field or adds a new one, since operator[] inserts a missing key; the "unknown key"
  // case depends on that.
  auto with = [](const char* key, json value) {
    json request = full_run_request();
    request[key] = std::move(value);
    return request;
  };
  // Starts from the full request, so the erased field is the one thing that can be wrong.
  auto without = [](const char* key) {
    json request = full_run_request();
    request.erase(key);
    return request;
  };
  // Every case alters one thing in a valid request, so the error can have no other cause. The
  // unknown-key text lists the accepted fields in the record's own order, and a new request field
  // must be added to it.
  const std::vector<Case> cases = {
      {"unknown key", with("allowInternetSearch", true),
       "unknown field `allowInternetSearch`, expected one of `sessionId`, `prompt`, `modelRoute`, "
       "`preferredPluginIds`, `permissionMode`, `clientUserMessageId`, `clientAssistantMessageId`, "
       "`thinkingLevel`, `fileReferences`"},
      {"null list", with("fileReferences", nullptr), "invalid type: null, expected a sequence"},
      {"missing id", without("clientAssistantMessageId"), "missing field `clientAssistantMessageId`"},
      {"bad mode", with("permissionMode", "root"),
       "unknown variant `root`, expected one of `default`, `auto_review`, `full_access`, `custom`"},
  };
  for (const auto& c : cases) {
    auto refused = read_run_request(c.request);
    // Fatal, because an accepted request has no error for the next line to read.
    ASSERT_FALSE(refused) << c.change;
    EXPECT_EQ(refused.error().detail(), c.message) << c.change;
  }

  // The same request in positional form, where a value's place takes over the role of its key.
  json values = json::array();
  // These keys must stay in the record's field order, as the position alone tells the reader which
  // field a value is. push_back copies each value before the temporary request is destroyed.
  for (const char* key : {"sessionId", "prompt", "modelRoute", "preferredPluginIds", "permissionMode",
                          "clientUserMessageId", "clientAssistantMessageId", "thinkingLevel"})
    values.push_back(full_run_request()[key]);
  auto eight = read_run_request(values);
  ASSERT_TRUE(eight) << eight.error().display();
  // Eight of the nine elements are enough: the last field, fileReferences, falls back to an empty
  // list when the array ends before it.
  EXPECT_TRUE(eight->file_references.empty());
  // Removes thinkingLevel, the eighth element.
  values.erase(values.size() - 1);
  auto seven = read_run_request(values);
  ASSERT_FALSE(seven);
  // An object may omit thinkingLevel, an array may not end before it. The message names 9 elements
  // although 8 are accepted.
  EXPECT_EQ(seven.error().detail(), "invalid length 7, expected struct AgentRunRequest with 9 elements");
}

TEST(AgentProductRequests, OtherRecordsRefuseAndDefaultAsSpecified) {
  auto bind = read_bind_request({{"sessionId", "s"}, {"modelRoute", kRoute}, {"responseLocale", "zh-CN"}});
  ASSERT_TRUE(bind) << bind.error().display();
  // The same fallback as for a run request without a mode.
  EXPECT_EQ(bind->permission_mode, chat::ChatPermissionMode::FullAccess);
  // responseLocale has no default, unlike the mode.
  EXPECT_FALSE(read_bind_request({{"sessionId", "s"}, {"modelRoute", kRoute}}));

  // The accepted key is `instructions`; a similar name is refused as unknown instead of being
  // ignored, so a misspelt key cannot silently lose its text.
  EXPECT_FALSE(read_compaction_request({{"sessionId", "s"}, {"customInstructions", "x"}}));
  auto clone = read_session_clone_request({{"sessionId", "s"}});
  ASSERT_TRUE(clone);
  EXPECT_FALSE(clone->entry_id);
  // The object with just a session id was accepted above. As an array it is refused, since the
  // place of the optional entry id must be filled, if need be with null.
  EXPECT_FALSE(read_session_clone_request(json::array({"s"})));
  EXPECT_FALSE(read_session_entry_request({{"sessionId", "s"}}));
  EXPECT_FALSE(read_auto_retry_request({{"sessionId", "s"}, {"enabled", "true"}}));
  // The scope is what fails here: "global" is no known scope, and the request below passes with
  // "user".
  EXPECT_FALSE(read_package_install_request(
      {{"source", "npm:x"}, {"scope", "global"}, {"trustConfirmed", true}}));
  // A null sessionId is accepted like an absent one.
  auto install = read_package_install_request(
      {{"source", "npm:x"}, {"scope", "user"}, {"sessionId", nullptr}, {"trustConfirmed", true}});
  ASSERT_TRUE(install) << install.error().display();
  EXPECT_EQ(install->scope, packages::PackageScope::User);

  auto answer = read_extension_ui_response({{"id", "q"}});
  ASSERT_TRUE(answer);
  // An answer with just an id is valid and carries neither a value nor a confirmation nor a
  // cancellation.
  EXPECT_FALSE(answer->value || answer->confirmed || answer->cancelled);
  // Differs from the clone request: here the array may stop after the id, and the optional fields
  // behind it count as absent.
  EXPECT_TRUE(read_extension_ui_response(json::array({"q"})));
  EXPECT_TRUE(read_queue_message_request({{"executionId", "e"}, {"message", "m"}}));
  EXPECT_TRUE(read_model_request({{"sessionId", "s"}, {"providerId", "p"}, {"modelId", "m"}}));
  // A record must be an object or an array; a bare string is neither.
  EXPECT_FALSE(read_provider_auth_start_request("text"));
}

// The outcome of each reader on a case: "ok", or the error text.
template <typename T>
std::string outcome(const Result<T>& read) {
  // Brings results of different types down to one comparable string. "ok" says that the input was
  // accepted and nothing about the values read.
  return read ? std::string("ok") : read.error().detail();
}

// Pins the exact outcome per reader, including which error is reported when an input has several.
// The queue case {"message":"m","x":1} lacks executionId and has an unknown key: the unknown key
// is what gets reported.
TEST(AgentProductRequests, EveryReaderKeepsItsOutcomes) {
  using Reader = std::function<std::string(const json&)>;
  // The readers return different record types, so a lambda around each passes its result through
  // outcome and gives them one signature. A new reader needs an entry here before a case can name
  // it.
  const std::map<std::string, Reader> readers = {
      {"file_reference", [](const json& v) { return outcome(read_file_reference(v)); }},
      {"run", [](const json& v) { return outcome(read_run_request(v)); }},
      {"bind", [](const json& v) { return outcome(read_bind_request(v)); }},
      {"extension_ui", [](const json& v) { return outcome(read_extension_ui_response(v)); }},
      {"queue", [](const json& v) { return outcome(read_queue_message_request(v)); }},
      {"compaction", [](const json& v) { return outcome(read_compaction_request(v)); }},
      {"auto_retry", [](const json& v) { return outcome(read_auto_retry_request(v)); }},
      {"entry", [](const json& v) { return outcome(read_session_entry_request(v)); }},
      {"clone", [](const json& v) { return outcome(read_session_clone_request(v)); }},
      {"switch", [](const json& v) { return outcome(read_session_switch_request(v)); }},
      {"name", [](const json& v) { return outcome(read_session_name_request(v)); }},
      {"model", [](const json& v) { return outcome(read_model_request(v)); }},
      {"thinking", [](const json& v) { return outcome(read_thinking_level_request(v)); }},
      {"install", [](const json& v) { return outcome(read_package_install_request(v)); }},
      {"state", [](const json& v) { return outcome(read_package_state_request(v)); }},
      {"mutation", [](const json& v) { return outcome(read_package_mutation_request(v)); }},
      {"auth_start", [](const json& v) { return outcome(read_provider_auth_start_request(v)); }},
  };
  struct Case {
    // A key of the map above.
    std::string reader;
    // JSON text, parsed when the case runs, so it shows exactly what arrives: 3 is an integer and
    // "3" would be a string, and the error texts tell them apart.
    std::string input;
    std::string outcome;
  };
  // Order matters where two things are wrong. In the run case with preferredPluginIds [1] and
  // permissionMode "root", parsed json sorts permissionMode first, yet the list's error is
  // expected: fields are read in the record's order. The seven-element run array is too short, but
  // the null at its fourth place is met earlier and reported instead. An array that is too long is
  // refused as well, such as 10 elements for 9. A mode may also be written as an object with one
  // null member, as in {"custom":null}.
  const std::vector<Case> cases = {
      {"file_reference", R"("text")", "invalid type: string \"text\", expected struct AgentFileReference"},
      {"file_reference", R"({"filename":"f","path":"/p"})", "missing field `mimeType`"},
      {"file_reference", R"({"filename":"f","path":"/p","mimeType":"t","x":1})",
       "unknown field `x`, expected one of `filename`, `path`, `mimeType`"},
      {"file_reference", R"(["f","/p"])", "invalid length 2, expected struct AgentFileReference with 3 elements"},
      {"file_reference", R"(["f","/p","t","x"])",
       "invalid length 4, expected struct AgentFileReference with 3 elements"},
      {"file_reference", R"({"filename":null,"path":"/p","mimeType":"t"})", "invalid type: null, expected a string"},
      {"run", R"("text")", "invalid type: string \"text\", expected struct AgentRunRequest"},
      {"run", R"({})", "missing field `sessionId`"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":null,"clientUserMessageId":"u","clientAssistantMessageId":"a","thinkingLevel":null})",
       "invalid type: null, expected struct ModelRoute"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"preferredPluginIds":null,"clientUserMessageId":"u","clientAssistantMessageId":"a"})",
       "invalid type: null, expected a sequence"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"permissionMode":null,"clientUserMessageId":"u","clientAssistantMessageId":"a"})",
       "invalid type: null, expected enum ChatPermissionMode"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"permissionMode":{"custom":null},"clientUserMessageId":"u","clientAssistantMessageId":"a"})",
       "ok"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"clientUserMessageId":"u","clientAssistantMessageId":"a"})",
       "ok"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"clientUserMessageId":"u","clientAssistantMessageId":"a","thinkingLevel":3})",
       "invalid type: integer `3`, expected a string"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"clientUserMessageId":"u","clientAssistantMessageId":"a","fileReferences":"x"})",
       "invalid type: string \"x\", expected a sequence"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"clientUserMessageId":"u","clientAssistantMessageId":"a","fileReferences":[1]})",
       "invalid type: integer `1`, expected struct AgentFileReference"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"clientUserMessageId":"u","clientAssistantMessageId":"a","fileReferences":[{"filename":"f"}]})",
       "missing field `path`"},
      {"run",
       R"({"sessionId":"s","prompt":"p","modelRoute":{"accessMode":"managed","providerId":"orvane","modelId":"m"},"clientUserMessageId":"u","clientAssistantMessageId":"a","preferredPluginIds":[1],"permissionMode":"root"})",
       "invalid type: integer `1`, expected a string"},
      {"run", R"(["s","p",{"accessMode":"managed","providerId":"orvane","modelId":"m"}])",
       "invalid length 3, expected struct AgentRunRequest with 9 elements"},
      {"run", R"(["s","p",{"accessMode":"managed","providerId":"orvane","modelId":"m"},null,null,"u","a"])",
       "invalid type: null, expected a sequence"},
      {"run",
       R"(["s","p",{"accessMode":"managed","providerId":"orvane","modelId":"m"},["x"],"default","u","a",null,[],1])",
       "invalid length 10, expected struct AgentRunRequest with 9 elements"},
      {"bind", R"("text")", "invalid type: string \"text\", expected struct SessionBindRequest"},
      {"bind",
       R"({"sessionId":"s","modelRoute":{"accessMode":"byok","providerId":"p","modelId":"m"},"responseLocale":"zh-CN","preferredPluginIds":null})",
       "invalid type: null, expected a sequence"},
      {"bind",
       R"({"sessionId":"s","modelRoute":{"accessMode":"byok","providerId":"p","modelId":"m"},"responseLocale":"zh-CN","permissionMode":null})",
       "invalid type: null, expected enum ChatPermissionMode"},
      {"bind",
       R"({"sessionId":"s","modelRoute":{"accessMode":"x","providerId":"p","modelId":"m"},"responseLocale":"zh-CN"})",
       "unknown variant `x`, expected one of `byok`, `managed`"},
      {"bind",
       R"({"sessionId":"s","modelRoute":{"accessMode":"byok","providerId":"p","modelId":"m"},"responseLocale":1})",
       "invalid type: integer `1`, expected a string"},
      {"bind", R"({"sessionId":"s","modelRoute":{"accessMode":"byok","providerId":"p","modelId":"m"}})",
       "missing field `responseLocale`"},
      {"bind", R"(["s",{"accessMode":"byok","providerId":"p","modelId":"m"}])",
       "invalid length 2, expected struct SessionBindRequest with 5 elements"},
      {"bind", R"(["s",{"accessMode":"byok","providerId":"p","modelId":"m"},[],"custom","en-US"])", "ok"},
      {"bind",
       R"({"sessionId":"s","modelRoute":{"accessMode":"byok","providerId":"p","modelId":"m"},"responseLocale":"zh-CN","extra":1})",
       "unknown field `extra`, expected one of `sessionId`, `modelRoute`, `preferredPluginIds`, `permissionMode`, "
       "`responseLocale`"},
      {"extension_ui", R"("text")", "invalid type: string \"text\", expected struct ExtensionUiResponse"},
      {"extension_ui", R"({})", "missing field `id`"},
      {"extension_ui", R"(["q"])", "ok"},
      {"extension_ui", R"({"id":"q","value":null,"confirmed":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {"extension_ui", R"({"id":"q","cancelled":1})", "invalid type: integer `1`, expected a boolean"},
      {"extension_ui", R"({"id":"q","other":1})",
       "unknown field `other`, expected one of `id`, `value`, `confirmed`, `cancelled`"},
      {"queue", R"({"executionId":"e"})", "missing field `message`"},
      {"queue", R"(["e"])", "invalid length 1, expected struct AgentQueueMessageRequest with 2 elements"},
      {"queue", R"({"executionId":"e","message":null})", "invalid type: null, expected a string"},
      {"queue", R"({"message":"m","x":1})", "unknown field `x`, expected one of `executionId`, `message`"},
      {"queue", R"(1)", "invalid type: integer `1`, expected struct AgentQueueMessageRequest"},
      {"compaction", R"({"sessionId":"s"})", "ok"},
      {"compaction", R"(["s"])", "invalid length 1, expected struct AgentCompactionRequest with 2 elements"},
      {"compaction", R"(["s",null])", "ok"},
      {"compaction", R"({"sessionId":"s","instructions":1})", "invalid type: integer `1`, expected a string"},
      {"compaction", R"({"sessionId":"s","customInstructions":"x"})",
       "unknown field `customInstructions`, expected one of `sessionId`, `instructions`"},
      {"auto_retry", R"({"sessionId":"s","enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {"auto_retry", R"({"sessionId":"s"})", "missing field `enabled`"},
      {"auto_retry", R"(["s",true])", "ok"},
      {"entry", R"({"sessionId":"s"})", "missing field `entryId`"},
      {"entry", R"([])", "invalid length 0, expected struct AgentSessionEntryRequest with 2 elements"},
      {"clone", R"({"sessionId":"s"})", "ok"},
      {"clone", R"(["s"])", "invalid length 1, expected struct AgentSessionCloneRequest with 2 elements"},
      {"clone", R"(["s",null])", "ok"},
      {"clone", R"({"sessionId":"s","entryId":2})", "invalid type: integer `2`, expected a string"},
      {"switch", R"({"sessionId":"s"})", "missing field `targetSessionId`"},
      {"switch", R"({"sessionId":"s","targetSessionId":"t","x":null})",
       "unknown field `x`, expected one of `sessionId`, `targetSessionId`"},
      {"name", R"({"sessionId":"s","name":false})", "invalid type: boolean `false`, expected a string"},
      {"name", R"(null)", "invalid type: null, expected struct AgentSessionNameRequest"},
      {"model", R"({"sessionId":"s","providerId":"p"})", "missing field `modelId`"},
      {"model", R"(["s","p","m"])", "ok"},
      {"model", R"(["s","p","m","x"])", "invalid length 4, expected struct AgentModelRequest with 3 elements"},
      {"thinking", R"({"level":"high"})", "missing field `sessionId`"},
      {"thinking", R"(["s","high"])", "ok"},
      {"install", R"({"source":"npm:x","scope":"global","trustConfirmed":true})",
       "unknown variant `global`, expected one of `user`, `project`"},
      {"install", R"({"source":"npm:x","scope":null,"trustConfirmed":true})", "invalid type: null, expected a string"},
      {"install", R"({"source":"npm:x","scope":"user","trustConfirmed":true})", "ok"},
      {"install", R"(["npm:x","project"])",
       "invalid length 2, expected struct AgentPackageInstallRequest with 4 elements"},
      {"install", R"(["npm:x","project",null])",
       "invalid length 3, expected struct AgentPackageInstallRequest with 4 elements"},
      {"install", R"(["npm:x","project",null,false])", "ok"},
      {"install", R"({"source":"npm:x","scope":"user","sessionId":3,"trustConfirmed":true})",
       "invalid type: integer `3`, expected a string"},
      {"state", R"({"packageId":"p","enabled":true})", "ok"},
      {"state", R"(["p",true])", "invalid length 2, expected struct AgentPackageStateRequest with 3 elements"},
      {"state", R"(["p",true,"s"])", "ok"},
      {"state", R"({"packageId":"p","enabled":null})", "invalid type: null, expected a boolean"},
      {"mutation", R"({"packageId":"p"})", "ok"},
      {"mutation", R"(["p"])", "invalid length 1, expected struct AgentPackageMutationRequest with 2 elements"},
      {"mutation", R"({"packageId":"p","sessionId":[]})", "invalid type: sequence, expected a string"},
      {"mutation", R"({"packageId":"p","scope":"user"})",
       "unknown field `scope`, expected one of `packageId`, `sessionId`"},
      {"auth_start", R"("text")", "invalid type: string \"text\", expected struct ProviderAuthStartRequest"},
      {"auth_start", R"({"accountId":"a","authType":"oauth"})", "ok"},
      {"auth_start", R"({"accountId":"a"})", "missing field `authType`"},
      {"auth_start", R"(["a","oauth"])", "invalid length 2, expected struct ProviderAuthStartRequest with 4 elements"},
      {"auth_start", R"(["a","oauth",null,null])", "ok"},
  };
  // at() throws for a reader name that is not in the map and parse() throws for malformed text, so
  // a mistyped case fails the test instead of being skipped. EXPECT lets the remaining cases run
  // after a mismatch, and the printed reader and input identify the case.
  for (const auto& c : cases)
    EXPECT_EQ(readers.at(c.reader)(json::parse(c.input)), c.outcome) << c.reader << " " << c.input;
}

}  // namespace
}  // namespace orvane::agent_runtime::product
