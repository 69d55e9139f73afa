/*
 * Pins the exact text that the control protocol's readers and writers give. The reader test runs a
 * table of JSON inputs through small adapters looked up by name; an adapter calls one reader and
 * hands its Result to outcome, which yields either the accepted value rendered back to JSON or the
 * error text, so one string comparison covers success and failure alike. The writer test goes the
 * other way: it fills descriptors and trust answers and compares their dumped JSON. Both depend on
 * dump giving object keys in sorted order, which is why the expected strings put accountId before
 * providerId whatever order the code fills them in.
 */
#include <gtest/gtest.h>

#include "agent_runtime/control_protocol.hpp"
#include "agent_runtime/control_test_support.hpp"
#include "util/json_write.hpp"

#include <functional>
#include <map>

namespace orvane::agent_runtime::control_server {
namespace {

using util::or_null;

// What a reader gave: the value it accepted as compact JSON, or its error text.
template <typename T, typename Render>
std::string outcome(const Result<T>& read, Render render) {
  // render runs only when the read succeeded, since dereferencing a failed Result has no value to
  // give. The error text is returned bare, without JSON quotes, so an expected string that starts
  // with a brace means acceptance and plain words mean refusal.
  return read ? Json(render(*read)).dump() : read.error().detail();
}

// A brace list made up of pairs that start with a string becomes a JSON object, not an array of
// arrays. The other render functions rely on the same rule.
Json route_json(const CredentialRoute& r) { return {{"providerId", r.provider_id}, {"accountId", r.account_id}}; }

// The table pins rules the readers share. A struct may come as an object or as an array of its
// fields in declared order, an unknown key is refused even when the other fields are good, and
// trailing optional fields may be left off the array. For the request, four elements pass because
// params may be missing, while three and six fail; both messages name the full count of 5, not the
// smallest length that would pass.
TEST(ControlProtocolReaders, EveryReaderKeepsItsOutcomes) {
  using Reader = std::function<std::string(const Json&)>;
  // The readers return different Result types, so each is wrapped in a function from Json to
  // string to fit one map. The keys are the names used in the first column of the case table; a
  // new reader needs an entry here before a case can name it.
  const std::map<std::string, Reader> readers = {
      {"request",
       [](const Json& v) {
         // This reader takes the raw text line, not parsed JSON, so its inputs are encoded twice:
         // the loop's parse strips the outer string and the reader parses what is inside. That
         // lets a broken line reach the reader, and also a repeated key. The other readers get a
         // Json object, which holds a key once, so a duplicate could not be seen there. An input
         // that is not a JSON string makes get throw.
         return outcome(parse_control_request(v.get<std::string>()), [](const ControlRequest& r) {
           // Missing params and an explicit null both come out as null here, so the expected text
           // is the same for the two.
           return Json{{"id", r.id},
                       {"protocolVersion", r.protocol_version},
                       {"capabilityToken", r.capability_token},
                       {"method", r.method},
                       {"params", r.params}};
         });
       }},
      {"route",
       [](const Json& v) {
         // Both fields are required and neither may be null. A missing accountId is reported by
         // name in the object form, but as a wrong length in the array form, where ["p"] gives
         // length 1 against 2 elements.
         return outcome(read_route_params(v), [](const RouteParams& r) {
           return Json{{"providerId", r.provider_id}, {"accountId", r.account_id}};
         });
       }},
      {"list",
       [](const Json& v) {
         // The elements are read as CredentialRoute, in object or array form, and the two may be
         // mixed in one list. An element's error comes through unchanged, with no index or path: a
         // route without accountId gives the same text here as in the route cases.
         return outcome(read_list_credential_params(v), [](const ListCredentialParams& r) {
           // Starts as an explicit array because a default Json is null; without it an accepted
           // empty list would print as null and not as [].
           Json routes = Json::array();
           for (const auto& route : r.routes) routes.push_back(route_json(route));
           // The doubled braces are needed: the inner pair is one key and its value, and the outer
           // list turns it into an object.
           return Json{{"routes", routes}};
         });
       }},
      {"lease",
       [](const Json& v) {
         // Only leaseId is required. Since it is the first field, the one-element array ["l"] is a
         // full lease, while four elements exceed the three fields and fail.
         return outcome(read_lease_params(v), [](const LeaseParams& r) {
           // An absent optional is written as null, so a field left out and a field sent as null
           // look the same in the result. A value of the wrong type is still refused, as with
           // providerId 1.
           return Json{{"leaseId", r.lease_id}, {"providerId", or_null(r.provider_id)},
                       {"accountId", or_null(r.account_id)}};
         });
       }},
      {"commit",
       [](const Json& v) {
         // changed has no default, so leaving it out is an error even when no credential is sent.
         // credential may be missing or null, and both count as no credential.
         return outcome(read_commit_credential_params(v), [](const CommitCredentialParams& r) {
           // A present credential is wrapped in an object under "some" to keep presence apart from
           // content: an optional that held a JSON null would print as {"some":null}, while an
           // empty optional prints as null.
           return Json{{"providerId", r.provider_id},
                       {"accountId", r.account_id},
                       {"leaseId", r.lease_id},
                       {"changed", r.changed},
                       {"credential", r.credential ? Json{{"some", *r.credential}} : Json(nullptr)}};
         });
       }},
      {"search",
       [](const Json& v) {
         // A missing limit becomes 12, in the object form and in the array form ["q"]. The default
         // stands in for absence only: an explicit null is refused, unlike the optional fields of
         // a lease.
         return outcome(read_tool_search_params(v),
                        [](const ToolSearchParams& r) { return Json{{"query", r.query}, {"limit", r.limit}}; });
       }},
      {"tool_route",
       [](const Json& v) {
         // recentUserPrompts follows the same pattern as limit: left out it becomes an empty list,
         // but null is refused. The key must be in camel case; recent_user_prompts counts as an
         // unknown field.
         return outcome(read_tool_route_params(v), [](const ToolRouteParams& r) {
           return Json{{"prompt", r.prompt}, {"recentUserPrompts", r.recent_user_prompts}};
         });
       }},
      {"call",
       [](const Json& v) {
         // approvalGranted must be given as a real boolean; neither absence nor null is read as
         // false.
         return outcome(read_tool_call_params(v), [](const ToolCallParams& r) {
           // arguments is carried as plain JSON with no check of its shape: the cases pass an
           // object and, in the array form, the bare string "x". When it is missing the result is
           // null.
           return Json{{"name", r.name},
                       {"callId", r.call_id},
                       {"capabilityId", r.capability_id},
                       {"schemaHash", r.schema_hash},
                       {"approvalGranted", r.approval_granted},
                       {"arguments", r.arguments}};
         });
       }},
      {"approval",
       [](const Json& v) {
         // Shares its first four fields with the call reader but expects approved where that one
         // expects approvalGranted, and takes an optional contextId in place of arguments.
         // approved must be a boolean, so the string "yes" is refused.
         return outcome(read_tool_approval_decision_params(v), [](const ToolApprovalDecisionParams& r) {
           return Json{{"name", r.name},
                       {"callId", r.call_id},
                       {"capabilityId", r.capability_id},
                       {"schemaHash", r.schema_hash},
                       {"approved", r.approved},
                       {"contextId", or_null(r.context_id)}};
         });
       }},
      {"cancel",
       [](const Json& v) {
         // With a single field the wording changes: an unknown key gives "expected `callId`"
         // without "one of", and a wrong length says "1 element" in the singular. Code that builds
         // these messages has to keep both forms.
         return outcome(read_tool_cancel_params(v), [](const ToolCancelParams& r) { return Json{{"callId", r.call_id}}; });
       }},
      {"trust",
       [](const Json& v) {
         // cwd, uiMethod and title are required and the other four may be left out. Absence and
         // null part ways here: options defaults to an empty list but refuses null, while message,
         // placeholder and notifyType accept null as absent.
         return outcome(read_project_trust_prompt(v), [](const ProjectTrustUiPrompt& r) {
           // The array case stops after six of seven elements, with null in the place of message,
           // so it checks both that a null keeps later positions aligned and that notifyType may
           // be missing from the end.
           return Json{{"cwd", r.cwd},
                       {"uiMethod", r.ui_method},
                       {"title", r.title},
                       {"options", r.options},
                       {"message", or_null(r.message)},
                       {"placeholder", or_null(r.placeholder)},
                       {"notifyType", or_null(r.notify_type)}};
         });
       }},
  };
  // One row of the table: which reader to run, what to give it, and the full text it must produce.
  struct Case {
    // Must match a key of readers exactly, since the lookup throws for an unknown name.
    std::string reader;
    std::string input;  // the request reader's line, as a JSON string
    // Compact JSON with sorted keys if the input is accepted, otherwise the complete error text.
    std::string outcome;
  };
  // Error texts are compared whole, so a change of wording breaks cases. "invalid value" is for an
  // integer outside the range, such as -1 for u32 or u64; "invalid type" is for another kind, such
  // as 2.5 for limit. A bad routes list is reported without naming what was found, whereas
  // recentUserPrompts and options name it, so the two messages cannot be merged without changing
  // rows here. In the truncated request, {"id": is six characters long and the error is therefore
  // reported at column 7.
  const std::vector<Case> cases = {
      // The request line.
      {"request", R"("{\"id\":\"1\",\"protocolVersion\":1,\"capabilityToken\":\"t\",\"method\":\"m\",\"params\":{\"a\":1}}")",
       R"({"capabilityToken":"t","id":"1","method":"m","params":{"a":1},"protocolVersion":1})"},
      {"request", R"("{\"id\":\"1\",\"protocolVersion\":1,\"capabilityToken\":\"t\",\"method\":\"m\"}")",
       R"({"capabilityToken":"t","id":"1","method":"m","params":null,"protocolVersion":1})"},
      {"request", R"("{\"id\":\"1\",\"protocolVersion\":1,\"capabilityToken\":\"t\",\"method\":\"m\",\"params\":null}")",
       R"({"capabilityToken":"t","id":"1","method":"m","params":null,"protocolVersion":1})"},
      {"request", R"("[\"1\",1,\"t\",\"m\"]")",
       R"({"capabilityToken":"t","id":"1","method":"m","params":null,"protocolVersion":1})"},
      {"request", R"("[\"1\",1,\"t\",\"m\",{},2]")", "invalid length 6, expected struct ControlRequest with 5 elements"},
      {"request", R"("[\"1\",1,\"t\"]")", "invalid length 3, expected struct ControlRequest with 5 elements"},
      {"request", R"("{\"id\":\"1\",\"protocolVersion\":1,\"capabilityToken\":\"t\"}")", "missing field `method`"},
      {"request", R"("{\"id\":\"1\",\"protocolVersion\":-1,\"capabilityToken\":\"t\",\"method\":\"m\"}")", "invalid value: integer `-1`, expected u32"},
      {"request", R"("{\"id\":\"1\",\"protocolVersion\":\"1\",\"capabilityToken\":\"t\",\"method\":\"m\"}")", R"(invalid type: string "1", expected u32)"},
      {"request", R"("{\"id\":1,\"protocolVersion\":1,\"capabilityToken\":\"t\",\"method\":\"m\"}")", "invalid type: integer `1`, expected a string"},
      {"request", R"("{\"id\":null,\"protocolVersion\":1,\"capabilityToken\":\"t\",\"method\":\"m\"}")", "invalid type: null, expected a string"},
      {"request", R"("{\"id\":\"1\",\"id\":\"2\",\"protocolVersion\":1,\"capabilityToken\":\"t\",\"method\":\"m\"}")", "duplicate field `id`"},
      {"request", R"("{\"id\":\"1\",\"protocolVersion\":1,\"capabilityToken\":\"t\",\"method\":\"m\",\"extra\":0}")", "unknown field `extra`, expected one of `id`, `protocolVersion`, `capabilityToken`, `method`, `params`"},
      {"request", R"("{\"id\":")", "parse error at line 1, column 7: syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"request", R"("\"text\"")", R"(invalid type: string "text", expected struct ControlRequest)"},
      // Credential routes.
      {"route", R"({"providerId":"p","accountId":"a"})", R"({"accountId":"a","providerId":"p"})"},
      {"route", R"(["p","a"])", R"({"accountId":"a","providerId":"p"})"},
      {"route", R"(["p"])", "invalid length 1, expected struct RouteParams with 2 elements"},
      {"route", R"({"providerId":"p"})", "missing field `accountId`"},
      {"route", R"({"providerId":null,"accountId":"a"})", "invalid type: null, expected a string"},
      {"route", R"({"providerId":"p","accountId":"a","x":1})", "unknown field `x`, expected one of `providerId`, `accountId`"},
      {"route", R"("text")", R"(invalid type: string "text", expected struct RouteParams)"},
      {"route", R"(null)", "invalid type: null, expected struct RouteParams"},
      {"list", R"({"routes":[{"providerId":"p","accountId":"a"},["q","b"]]})", R"({"routes":[{"accountId":"a","providerId":"p"},{"accountId":"b","providerId":"q"}]})"},
      {"list", R"({"routes":[]})", R"({"routes":[]})"},
      {"list", R"({})", "missing field `routes`"},
      {"list", R"({"routes":null})", "invalid type: expected a sequence"},
      {"list", R"({"routes":"x"})", "invalid type: expected a sequence"},
      {"list", R"({"routes":[1]})", "invalid type: integer `1`, expected struct CredentialRoute"},
      {"list", R"({"routes":[{"providerId":"p"}]})", "missing field `accountId`"},
      {"list", R"({"routes":[{"providerId":"p","accountId":"a","x":1}]})", "unknown field `x`, expected one of `providerId`, `accountId`"},
      {"list", R"({"routes":[],"x":1})", "unknown field `x`, expected `routes`"},
      {"list", R"([[["p","a"]]])", R"({"routes":[{"accountId":"a","providerId":"p"}]})"},
      // Leases.
      {"lease", R"({"leaseId":"l"})", R"({"accountId":null,"leaseId":"l","providerId":null})"},
      {"lease", R"({"leaseId":"l","providerId":null,"accountId":"a"})", R"({"accountId":"a","leaseId":"l","providerId":null})"},
      {"lease", R"({"leaseId":"l","providerId":1})", "invalid type: integer `1`, expected a string"},
      {"lease", R"({"providerId":"p"})", "missing field `leaseId`"},
      {"lease", R"(["l"])", R"({"accountId":null,"leaseId":"l","providerId":null})"},
      {"lease", R"(["l",null,"a","x"])", "invalid length 4, expected struct LeaseParams with 3 elements"},
      {"commit", R"({"providerId":"p","accountId":"a","leaseId":"l","changed":true,"credential":{"k":"v"}})", R"({"accountId":"a","changed":true,"credential":{"some":{"k":"v"}},"leaseId":"l","providerId":"p"})"},
      {"commit", R"({"providerId":"p","accountId":"a","leaseId":"l","changed":false,"credential":null})", R"({"accountId":"a","changed":false,"credential":null,"leaseId":"l","providerId":"p"})"},
      {"commit", R"({"providerId":"p","accountId":"a","leaseId":"l","changed":false})", R"({"accountId":"a","changed":false,"credential":null,"leaseId":"l","providerId":"p"})"},
      {"commit", R"({"providerId":"p","accountId":"a","leaseId":"l"})", "missing field `changed`"},
      {"commit", R"({"providerId":"p","accountId":"a","leaseId":"l","changed":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {"commit", R"({"providerId":"p","accountId":"a","leaseId":"l","changed":true,"credential":"s","x":1})", "unknown field `x`, expected one of `providerId`, `accountId`, `leaseId`, `changed`, `credential`"},
      // Tool search, routing, calls, decisions and cancels.
      {"search", R"({"query":"q"})", R"({"limit":12,"query":"q"})"},
      {"search", R"({"query":"q","limit":5})", R"({"limit":5,"query":"q"})"},
      {"search", R"({"query":"q","limit":null})", "invalid type: null, expected u64"},
      {"search", R"({"query":"q","limit":-1})", "invalid value: integer `-1`, expected u64"},
      {"search", R"({"query":"q","limit":2.5})", "invalid type: floating point `2.5`, expected u64"},
      {"search", R"({"limit":5})", "missing field `query`"},
      {"search", R"(["q"])", R"({"limit":12,"query":"q"})"},
      {"tool_route", R"({"prompt":"p"})", R"({"prompt":"p","recentUserPrompts":[]})"},
      {"tool_route", R"({"prompt":"p","recentUserPrompts":["a","b"]})", R"({"prompt":"p","recentUserPrompts":["a","b"]})"},
      {"tool_route", R"({"prompt":"p","recentUserPrompts":null})", "invalid type: null, expected a sequence"},
      {"tool_route", R"({"prompt":"p","recentUserPrompts":[1]})", "invalid type: integer `1`, expected a string"},
      {"tool_route", R"({"prompt":"p","recentUserPrompts":"a"})", R"(invalid type: string "a", expected a sequence)"},
      {"tool_route", R"({"prompt":"p","recent_user_prompts":[]})", "unknown field `recent_user_prompts`, expected one of `prompt`, `recentUserPrompts`"},
      {"call", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approvalGranted":false})", R"({"approvalGranted":false,"arguments":null,"callId":"c","capabilityId":"k","name":"n","schemaHash":"h"})"},
      {"call", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approvalGranted":true,"arguments":{"a":[1]}})",
       R"({"approvalGranted":true,"arguments":{"a":[1]},"callId":"c","capabilityId":"k","name":"n","schemaHash":"h"})"},
      {"call", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approvalGranted":true,"arguments":null})", R"({"approvalGranted":true,"arguments":null,"callId":"c","capabilityId":"k","name":"n","schemaHash":"h"})"},
      {"call", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h"})", "missing field `approvalGranted`"},
      {"call", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approvalGranted":null})", "invalid type: null, expected a boolean"},
      {"call", R"(["n","c","k","h",true,"x"])", R"({"approvalGranted":true,"arguments":"x","callId":"c","capabilityId":"k","name":"n","schemaHash":"h"})"},
      {"call", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approvalGranted":true,"args":{}})", "unknown field `args`, expected one of `name`, `callId`, `capabilityId`, `schemaHash`, `approvalGranted`, `arguments`"},
      {"approval", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approved":true})", R"({"approved":true,"callId":"c","capabilityId":"k","contextId":null,"name":"n","schemaHash":"h"})"},
      {"approval", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approved":false,"contextId":"x"})", R"({"approved":false,"callId":"c","capabilityId":"k","contextId":"x","name":"n","schemaHash":"h"})"},
      {"approval", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approved":false,"contextId":null})",
       R"({"approved":false,"callId":"c","capabilityId":"k","contextId":null,"name":"n","schemaHash":"h"})"},
      {"approval", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approved":"yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {"approval", R"({"name":"n","callId":"c","capabilityId":"k","schemaHash":"h","approved":true,"contextId":3})", "invalid type: integer `3`, expected a string"},
      {"cancel", R"({"callId":"c"})", R"({"callId":"c"})"},
      {"cancel", R"({})", "missing field `callId`"},
      {"cancel", R"({"callId":"c","reason":"x"})", "unknown field `reason`, expected `callId`"},
      {"cancel", R"(["c"])", R"({"callId":"c"})"},
      {"cancel", R"([])", "invalid length 0, expected struct ToolCancelParams with 1 element"},
      {"cancel", R"(7)", "invalid type: integer `7`, expected struct ToolCancelParams"},
      // Project trust prompts.
      {"trust", R"({"cwd":"/w","uiMethod":"select","title":"t"})", R"({"cwd":"/w","message":null,"notifyType":null,"options":[],"placeholder":null,"title":"t","uiMethod":"select"})"},
      {"trust", R"({"cwd":"/w","uiMethod":"select","title":"t","options":["a","b"],"message":"m","placeholder":null,"notifyType":"info"})",
       R"({"cwd":"/w","message":"m","notifyType":"info","options":["a","b"],"placeholder":null,"title":"t","uiMethod":"select"})"},
      {"trust", R"({"cwd":"/w","uiMethod":"select","title":"t","options":null})", "invalid type: null, expected a sequence"},
      {"trust", R"({"cwd":"/w","uiMethod":"select","title":"t","notifyType":1})", "invalid type: integer `1`, expected a string"},
      {"trust", R"({"cwd":"/w","title":"t"})", "missing field `uiMethod`"},
      {"trust", R"(["/w","select","t",["a"],null,"p"])", R"({"cwd":"/w","message":null,"notifyType":null,"options":["a"],"placeholder":"p","title":"t","uiMethod":"select"})"},
      {"trust", R"({"cwd":"/w","uiMethod":"select","title":"t","timeout":5})", "unknown field `timeout`, expected one of `cwd`, `uiMethod`, `title`, `options`, `message`, `placeholder`, `notifyType`"},
  };
  // A mismatch does not stop the loop, so one run reports all the differing rows. An exception,
  // from a malformed input literal or an unknown reader name, does end the test at that row.
  for (const auto& c : cases) {
    // The reader name and input are added to the message because all rows share this one assertion
    // line.
    EXPECT_EQ(readers.at(c.reader)(Json::parse(c.input)), c.outcome) << c.reader << " " << c.input;
  }
}

// Checks which optional fields are written and which are left out. For texts it is presence that
// counts, not content, so an optional holding an empty string still appears in the output.
TEST(ControlProtocolWriters, DescriptorsAndTrustAnswersKeepTheirText) {
  // Inside this namespace testing means orvane::agent_runtime::testing, which hides GoogleTest's
  // own testing namespace. The helper derives values from the name: "n" gives cap.n and hash-n in
  // the expected text.
  const HostToolDescriptor bare = testing::descriptor("n");
  // Copied from bare, so each difference between the two expected texts comes from an assignment
  // below.
  HostToolDescriptor full = bare;
  full.prompt_snippet = "snip";
  full.prompt_guidelines = {"g1", "g2"};
  // One example without recent prompts and one with: the first must be written with its prompt
  // alone, with no empty recentUserPrompts array.
  full.direct_intent_examples = {{"open it", {}}, {"and this", {"before"}}};
  // A single pair led by a string, so this is the object {"type":"object"} and not a nested array.
  full.input_schema = {{"type", "object"}};
  full.availability = "needs_auth";
  full.unavailable_reason = "sign in";
  full.requires_approval = true;
  full.preferred = true;
  full.uses_managed_browser = true;
  // Differs from bare only in two optionals that hold empty strings. They must appear as "" in the
  // output, while the same fields in bare do not appear at all.
  HostToolDescriptor empty_texts = bare;
  empty_texts.prompt_snippet = "";
  empty_texts.unavailable_reason = "";
  // The writers run while this table is being built, so the descriptors have to be complete before
  // it. The trust answers cover the same presence rule: a default answer writes just cancelled, a
  // confirmed of false is still written once it is set, and a cancelled answer keeps its value and
  // confirmed fields.
  const std::vector<std::pair<Json, std::string>> cases = {
      {to_json(bare), R"({"actionClass":"read","availability":"available","capabilityId":"cap.n","capabilityVersion":"1","description":"a tool","inputSchema":{},"name":"n","preferred":false,"requiresApproval":false,"schemaHash":"hash-n","source":"mcp:files"})"},
      {to_json(full), R"({"actionClass":"read","availability":"needs_auth","capabilityId":"cap.n","capabilityVersion":"1","description":"a tool","directIntentExamples":[{"prompt":"open it"},{"prompt":"and this","recentUserPrompts":["before"]}],"inputSchema":{"type":"object"},"name":"n","preferred":true,"promptGuidelines":["g1","g2"],"promptSnippet":"snip","requiresApproval":true,"schemaHash":"hash-n","source":"mcp:files","unavailableReason":"sign in"})"},
      {to_json(empty_texts), R"({"actionClass":"read","availability":"available","capabilityId":"cap.n","capabilityVersion":"1","description":"a tool","inputSchema":{},"name":"n","preferred":false,"promptSnippet":"","requiresApproval":false,"schemaHash":"hash-n","source":"mcp:files","unavailableReason":""})"},
      {to_json(ProjectTrustUiResponse{}), R"({"cancelled":false})"},
      {to_json(ProjectTrustUiResponse{true, "v", false}), R"({"cancelled":true,"confirmed":false,"value":"v"})"},
      {to_json(ProjectTrustUiResponse{false, std::nullopt, true}), R"({"cancelled":false,"confirmed":true})"},
  };
  // dump sorts the keys, so the order in which to_json adds fields does not matter, but their
  // names, values and presence do.
  for (const auto& [written, text] : cases) EXPECT_EQ(written.dump(), text);
}

}  // namespace
}  // namespace orvane::agent_runtime::control_server
