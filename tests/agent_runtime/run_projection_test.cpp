// The pure rules of the run lifecycle: product events of agent payloads,
// error classification, usage and the prompt text, as tables of cases.
#include <gtest/gtest.h>

#include <limits>

#include "agent_runtime/service_projection.hpp"

namespace orvane::agent_runtime {
namespace {

using nlohmann::json;
using service::project_event;

// One row of the table below: an event type and payload to project, and what the result must hold.
// A row with an object in expected checks just the members it lists, so it can stay on the one
// rule it is about. A member listed with a null value must be present and null, which is not the
// same as being missing.
struct ProjectionCase {
  const char* name;
  const char* type;
  json payload;
  json expected;  // the members to check; null: no product event
};

// Builds a plan record that projects to a plan event, so a case can break one rule and leave the
// others satisfied. The untidy spacing is deliberate: "  plan   one " must come out as "plan one"
// and the step title "a  b" as "a b".
json plan_record(json overrides = json::object()) {
  json record = {{"version", 1}, {"planId", "  plan   one "}, {"goal", "ship it"}, {"source", "model"},
                 {"phase", "executing"}, {"steps", json::array({{{"id", "s1"}, {"title", "a  b"}, {"status", "pending"}}})}};
  // An override replaces a whole top-level member and is not merged into it. Passing steps, for
  // instance, drops the default step s1, so a case has to give its complete step list.
  for (auto& [key, value] : overrides.items()) record[key] = value;
  return record;
}

json plan_end(json record) {
  return {{"toolName", "todo"}, {"toolCallId", "c"}, {"result", {{"details", {{"orvanePlan", std::move(record)}}}}}};
}

// Makes steps that differ in nothing but their ids, s0, s1 and so on. The ids must stay distinct,
// since a repeated one rejects the plan by itself and the 100 and 101 step cases would then no
// longer measure the count.
json many_steps(std::size_t count) {
  json steps = json::array();
  for (std::size_t i = 0; i < count; ++i)
    steps.push_back({{"id", "s" + std::to_string(i)}, {"title", "t"}, {"status", "completed"}});
  return steps;
}

TEST(RunProjectionTest, ProductEventsOfAgentPayloads) {
  // Longer than a tool detail may be: 200 characters go in and the "long detail" case expects the
  // first 180 back.
  const std::string long_detail(200, 'x');
  // 202 characters as written, 100 + 101 spaces + 1, but 102 once the run of spaces shrinks to
  // one. The case expects no event, so the limit of 200 has to be applied to the raw id; checking
  // after collapsing would let this one through.
  const std::string long_plan_id = std::string(100, 'a') + std::string(101, ' ') + "b";
  // Several rows sit right beside a rule's edge. A null delta gives empty text, while a missing
  // one falls back to content. A path that is not a string gives no detail, even with a usable
  // filePath next to it. Version 1.0 is refused although the JSON library compares 1.0 equal to 1,
  // so the number's type has to be checked too. Step ids "s" and " s " count as repeated because
  // they are compared after trimming. Retry attempts of -1 and 1.5 both come out as 1.
  const std::vector<ProjectionCase> cases = {
      {"assistant end joins text items", "message_end",
       {{"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}},
                                                                    {{"type", "text"}, {"text", "b"}}})}}}},
       {{"kind", "message"}, {"text", "ab"}, {"phase", "end"}, {"deltaType", "done"}, {"stopReason", nullptr}}},
      {"tool result message", "message_end", {{"message", {{"role", "toolResult"}, {"content", "x"}}}}, nullptr},
      {"message without message", "message_start", json::object(), nullptr},
      {"user start", "message_start", {{"message", {{"role", "user"}, {"content", "hi"}, {"stopReason", "s"}}}},
       {{"kind", "message"}, {"phase", "start"}, {"deltaType", "start"}, {"role", "user"}, {"stopReason", "s"}}},
      {"thinking delta", "message_update", {{"assistantMessageEvent", {{"type", "thinking_delta"}, {"delta", "hm"}}}},
       {{"kind", "thinking"}, {"phase", "update"}, {"text", "hm"}, {"deltaType", "thinking_delta"}}},
      {"thinking without underscore", "message_update", {{"assistantMessageEvent", {{"type", "thinking"}}}}, nullptr},
      {"error update", "message_update", {{"assistantMessageEvent", {{"type", "error"}}}},
       {{"kind", "message"}, {"phase", "end"}, {"deltaType", "error"}, {"text", ""}}},
      {"content when no delta", "message_update", {{"assistantMessageEvent", {{"type", "text_delta"}, {"content", "c"}}}},
       {{"kind", "message"}, {"phase", "update"}, {"text", "c"}, {"role", "assistant"}}},
      {"null delta", "message_update",
       {{"assistantMessageEvent", {{"type", "text_start"}, {"delta", nullptr}, {"content", "c"}}}},
       {{"phase", "start"}, {"text", ""}}},
      {"turn", "turn_end", {{"turnIndex", 3}}, {{"kind", "turn"}, {"phase", "end"}, {"turnIndex", 3}}},
      {"untracked agent start", "agent_start", json::object(), nullptr},
      {"queue defaults", "queue_update", {{"followUp", {"x"}}},
       {{"kind", "queue"}, {"steering", json::array()}, {"followUp", {"x"}}}},
      {"compaction defaults", "compaction_end", json::object(),
       {{"kind", "compaction"}, {"phase", "end"}, {"reason", "manual"}, {"aborted", false}, {"willRetry", false},
        {"summary", nullptr}}},
      {"read detail", "tool_execution_start", {{"toolName", "read"}, {"toolCallId", "t1"}, {"args", {{"path", "/a/b/c.txt"}}}},
       {{"kind", "tool"}, {"phase", "start"}, {"detail", "c.txt"}, {"toolCallId", "t1"}, {"errorCode", nullptr}}},
      {"read path not a string", "tool_execution_start",
       {{"toolName", "read"}, {"args", {{"path", 3}, {"filePath", "/a/b"}}}}, {{"detail", nullptr}, {"toolCallId", ""}}},
      {"search activated", "tool_execution_end",
       {{"toolName", "search_tools"}, {"result", {{"details", {{"activatedTools", {"a", "b", "c", "d", "e", "f"}}}}}}},
       {{"detail", "Activated a, b, c, d, e"}, {"phase", "end"}}},
      {"search nothing", "tool_execution_end", {{"toolName", "search_tools"}},
       {{"detail", "No executable capability found"}}},
      {"long detail", "tool_execution_start", {{"toolName", "internet_search"}, {"args", {{"query", long_detail}}}},
       {{"detail", std::string(180, 'x')}}},
      {"search end has no detail", "tool_execution_end", {{"toolName", "internet_search"}, {"args", {{"query", "q"}}}},
       {{"detail", nullptr}}},
      {"failed tool, validation", "tool_execution_end",
       {{"toolName", "bash"}, {"isError", true},
        {"result", {{"content", json::array({{{"type", "text"}, {"text", "Validation FAILED here"}}})}}}},
       {{"errorCode", "invalid_arguments"}, {"isError", true}}},
      {"failed tool, canceled", "tool_execution_end",
       {{"toolName", "bash"}, {"isError", true}, {"result", {{"content", json::array({{{"type", "text"}, {"text", "Canceled"}}})}}}},
       {{"errorCode", "cancelled"}}},
      {"failed tool without text", "tool_execution_end", {{"toolName", "bash"}, {"isError", true}},
       {{"errorCode", "execution_failed"}}},
      {"declined tool", "tool_execution_end",
       {{"toolName", "write"}, {"isError", true},
        {"result", {{"content", json::array({{{"type", "text"}, {"text", "The user declined this tool call."}}})}}}},
       {{"errorCode", "declined"}, {"isError", true}}},
      {"plan start", "tool_execution_start", {{"toolName", "plan_mode_start"}, {"toolCallId", "p1"}, {"args", {{"goal", " g "}}}},
       {{"kind", "plan"}, {"phase", "planning"}, {"planId", "p1"}, {"goal", "g"}, {"steps", json::array()}, {"source", "model"}}},
      {"plan start blank goal", "tool_execution_start",
       {{"toolName", "plan_mode_start"}, {"toolCallId", "p1"}, {"args", {{"goal", "  "}}}}, nullptr},
      {"todo update", "tool_execution_update", {{"toolName", "todo"}}, nullptr},
      {"plan record", "tool_execution_end", plan_end(plan_record()),
       {{"kind", "plan"}, {"planId", "plan one"}, {"phase", "executing"}, {"planMarkdown", nullptr},
        {"steps", json::array({{{"id", "s1"}, {"title", "a b"}, {"status", "pending"}}})}}},
      {"plan version 2", "tool_execution_end", plan_end(plan_record({{"version", 2}})), nullptr},
      {"plan version 1.0", "tool_execution_end", plan_end(plan_record({{"version", 1.0}})), nullptr},
      {"plan 100 steps", "tool_execution_end", plan_end(plan_record({{"steps", many_steps(100)}})), {{"kind", "plan"}}},
      {"plan 101 steps", "tool_execution_end", plan_end(plan_record({{"steps", many_steps(101)}})), nullptr},
      {"plan repeated step", "tool_execution_end",
       plan_end(plan_record({{"steps", json::array({{{"id", "s"}, {"title", "t"}, {"status", "pending"}},
                                                    {{"id", " s "}, {"title", "u"}, {"status", "pending"}}})}})),
       nullptr},
      {"plan step running", "tool_execution_end",
       plan_end(plan_record({{"steps", json::array({{{"id", "s"}, {"title", "t"}, {"status", "running"}}})}})), nullptr},
      {"plan empty markdown", "tool_execution_end", plan_end(plan_record({{"planMarkdown", ""}})), nullptr},
      {"plan source other", "tool_execution_end", plan_end(plan_record({{"source", "agent"}})), nullptr},
      {"plan id over 200 before collapsing", "tool_execution_end", plan_end(plan_record({{"planId", long_plan_id}})),
       nullptr},
      {"plan entry", "entry_appended", {{"entry", {{"customType", "orvane-plan-event"}, {"data", plan_record()}}}},
       {{"kind", "plan"}, {"sourceType", "entry_appended"}}},
      {"other entry", "entry_appended", {{"entry", {{"customType", "x"}, {"data", plan_record()}}}}, nullptr},
      {"retry scheduled", "summarization_retry_scheduled", {{"attempt", -1}, {"finalError", "boom"}},
       {{"kind", "retry"}, {"phase", "start"}, {"attempt", 1}, {"errorMessage", "boom"}, {"success", nullptr}}},
      {"retry end", "auto_retry_end", {{"attempt", 2}, {"success", true}}, {{"phase", "end"}, {"attempt", 2}}},
      {"retry fractional attempt", "auto_retry_start", {{"attempt", 1.5}}, {{"attempt", 1}}},
      {"settled", "agent_settled", json::object(), nullptr},
      {"extension request", "extension_ui_request", {{"id", "x"}}, nullptr},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure reported in this pass; the assertions below do not print it
    // themselves.
    SCOPED_TRACE(c.name);
    // No run is tracked in this table, which is why its agent_start row expects no event. Session
    // events that do come through are covered by the next test.
    auto event = project_event(c.type, c.payload, std::nullopt);
    if (c.expected.is_null()) {
      // The dump is evaluated only when the expectation fails, which is when an event exists, so
      // the dereference never meets an empty optional.
      EXPECT_FALSE(event) << event->dump();
      continue;
    }
    // A fatal check, because the lines below dereference the event. It leaves the whole test, so
    // the rows after a missing event are not run.
    ASSERT_TRUE(event);
    EXPECT_EQ(event->at("sourceType"), c.type);
    // The "<absent>" default keeps a missing member apart from a null one: a row expecting a null
    // detail fails if detail was left out. Members the row does not list go unchecked here; the
    // page text test compares complete events.
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(event->value(key, json("<absent>")), value) << key;
  }
}

// The same agent_start payload that gives nothing without a runtime session id gives a session
// event once the id is passed in.
TEST(RunProjectionTest, SessionEventsNeedATrackedRunAndMembersComeOutSorted) {
  auto event = project_event("agent_start", json::object(), std::string("rs-1"));
  ASSERT_TRUE(event);
  // Comparing the whole text pins the member order and the full set at once, including
  // sessionName, which is written as null and not dropped when there is no name.
  EXPECT_EQ(event->dump(), R"({"kind":"session","phase":"start","runtimeSessionId":"rs-1","sessionName":null,)"
                           R"("sourceType":"agent_start"})");
  EXPECT_FALSE(project_event("agent_end", json::object(), std::nullopt));
  auto queue = project_event("queue_update", json::object(), std::nullopt);
  // Queue events have no start or end, so phase must be missing altogether; a null phase would
  // fail here as well.
  EXPECT_FALSE(queue->contains("phase"));
}

// The page's text of each kind of event, byte for byte: the page and the
// stored rows read it as the sorted-key text it has always been. A delta's
// text, written without a tree, is the same text as its tree's.
TEST(RunProjectionTest, PageEventTextIsTheSortedKeyText) {
  // event_text is the event member alone. The loop puts the same envelope around it for each row,
  // so a row spells out only what differs.
  struct PageTextCase {
    const char* name;
    const char* type;
    json payload;
    std::optional<std::string> runtime_session_id;  // the tracked run's
    const char* event_text;
  };
  const std::vector<PageTextCase> cases = {
      {"text delta", "message_update", {{"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "word \"q\" é\n"}}}}, std::nullopt,
       R"({"deltaType":"text_delta","kind":"message","phase":"update","role":"assistant","sourceType":"message_update","stopReason":null,"text":"word \"q\" é\n"})"},
      {"text delta escapes", "message_update",
       {{"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "\\ \t\b\f\r\x01\x1f\x7f \xe4\xb8\xad \xf0\x9f\x98\x80"}}}},
       std::nullopt,
       R"({"deltaType":"text_delta","kind":"message","phase":"update","role":"assistant","sourceType":"message_update","stopReason":null,"text":"\\ \t\b\f\r\u0001\u001f)"
       "\x7f \xe4\xb8\xad \xf0\x9f\x98\x80\"}"},
      {"text delta of broken bytes", "message_update",
       {{"assistantMessageEvent", {{"type", "text_delta"}, {"delta", "a\xff\xc3"}}}}, std::nullopt,
       "{\"deltaType\":\"text_delta\",\"kind\":\"message\",\"phase\":\"update\",\"role\":\"assistant\",\"sourceType\":"
       "\"message_update\",\"stopReason\":null,\"text\":\"a\xef\xbf\xbd\xef\xbf\xbd\"}"},
      {"text start from content", "message_update",
       {{"assistantMessageEvent", {{"type", "text_start"}, {"content", "c"}}}}, std::nullopt,
       R"({"deltaType":"text_start","kind":"message","phase":"start","role":"assistant","sourceType":"message_update","stopReason":null,"text":"c"})"},
      {"error update", "message_update", {{"assistantMessageEvent", {{"type", "error"}, {"delta", 3}}}}, std::nullopt,
       R"({"deltaType":"error","kind":"message","phase":"end","role":"assistant","sourceType":"message_update","stopReason":null,"text":""})"},
      {"thinking delta", "message_update", {{"assistantMessageEvent", {{"type", "thinking_delta"}, {"delta", "hm"}}}}, std::nullopt,
       R"({"deltaType":"thinking_delta","kind":"thinking","phase":"update","sourceType":"message_update","text":"hm"})"},
      {"thinking end", "message_update", {{"assistantMessageEvent", {{"type", "thinking_end"}}}}, std::nullopt,
       R"({"deltaType":"thinking_end","kind":"thinking","phase":"end","sourceType":"message_update","text":""})"},
      {"message end", "message_end",
       {{"message", {{"role", "assistant"}, {"content", {{{"type", "text"}, {"text", "a reply"}}}}, {"stopReason", "stop"},
                     {"usage", {{"input", 100}, {"output", 40}}}}}}, std::nullopt,
       R"({"deltaType":"done","kind":"message","phase":"end","role":"assistant","sourceType":"message_end","stopReason":"stop","text":"a reply"})"},
      {"turn start", "turn_start", {{"turnIndex", 2}}, std::nullopt,
       R"({"kind":"turn","phase":"start","sourceType":"turn_start","turnIndex":2})"},
      {"tool start", "tool_execution_start",
       {{"toolCallId", "t1"}, {"toolName", "read"}, {"args", {{"path", "/a/b.txt"}}}}, std::nullopt,
       R"({"detail":"b.txt","errorCode":null,"isError":null,"kind":"tool","phase":"start","sourceType":"tool_execution_start","title":null,"toolCallId":"t1","toolName":"read"})"},
      {"tool end failed", "tool_execution_end",
       {{"toolCallId", "t1"}, {"toolName", "bash"}, {"isError", true},
        {"result", {{"content", json::array({{{"type", "text"}, {"text", "Canceled"}}})}}}}, std::nullopt,
       R"({"detail":null,"errorCode":"cancelled","isError":true,"kind":"tool","phase":"end","sourceType":"tool_execution_end","title":null,"toolCallId":"t1","toolName":"bash"})"},
      {"plan", "tool_execution_end",
       {{"toolName", "todo"}, {"toolCallId", "c"},
        {"result", {{"details", {{"orvanePlan", {{"version", 1}, {"planId", "p"}, {"goal", "ship  it"}, {"source", "model"},
                                                {"phase", "executing"}, {"planMarkdown", "# P"},
                                                {"steps", json::array({{{"id", "s1"}, {"title", "a"}, {"status", "pending"}}})}}}}}}}},
       std::nullopt,
       R"({"goal":"ship it","kind":"plan","phase":"executing","planId":"p","planMarkdown":"# P","source":"model","sourceType":"tool_execution_end","steps":[{"id":"s1","status":"pending","title":"a"}]})"},
      {"plan start", "tool_execution_start", {{"toolName", "plan_mode_start"}, {"toolCallId", "p1"}, {"args", {{"goal", "g"}}}},
       std::nullopt,
       R"({"goal":"g","kind":"plan","phase":"planning","planId":"p1","planMarkdown":null,"source":"model","sourceType":"tool_execution_start","steps":[]})"},
      {"agent end with usage", "agent_end",
       {{"messages", json::array({{{"role", "assistant"}, {"content", "done"}, {"usage", {{"input", 5}, {"output", 6}}}}})}},
       std::string("rs-1"),
       R"({"kind":"session","phase":"end","runtimeSessionId":"rs-1","sessionName":null,"sourceType":"agent_end"})"},
      {"agent start", "agent_start", json::object(), std::string("rs-1"),
       R"({"kind":"session","phase":"start","runtimeSessionId":"rs-1","sessionName":null,"sourceType":"agent_start"})"},
      {"retry with error", "auto_retry_start",
       {{"attempt", 2}, {"maxAttempts", 3}, {"delayMs", 500}, {"errorMessage", "429 Too Many Requests"}}, std::nullopt,
       R"({"attempt":2,"delayMs":500,"errorMessage":"429 Too Many Requests","kind":"retry","maxAttempts":3,"phase":"start","sourceType":"auto_retry_start","success":null})"},
      {"compaction", "compaction_end", {{"reason", "threshold"}, {"result", {{"summary", "s"}}}, {"aborted", true}},
       std::nullopt,
       R"({"aborted":true,"errorMessage":null,"kind":"compaction","phase":"end","reason":"threshold","sourceType":"compaction_end","summary":"s","willRetry":false})"},
      {"queue", "queue_update", {{"steering", {"a"}}, {"followUp", json::array({{{"k", 1}, {"b", nullptr}}})}}, std::nullopt,
       R"({"followUp":[{"b":null,"k":1}],"kind":"queue","sourceType":"queue_update","steering":["a"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The session rows, agent_start and agent_end, carry a runtime session id here, as they would
    // produce no event without one.
    auto product = project_event(c.type, c.payload, c.runtime_session_id);
    ASSERT_TRUE(product);
    event::AgentEventEnvelope envelope;
    envelope.event_id = "ev-1";
    envelope.session_id = "chat-1";
    envelope.run_id = "run-1";
    envelope.emitted_at = "2026-01-01T00:00:01+00:00";
    envelope.sequence = 7;
    // The event text goes right after emittedAt because "event" sorts before "eventId", being its
    // prefix. The run id appears twice, as executionId and as requestId.
    const auto text = std::string(R"({"emittedAt":"2026-01-01T00:00:01+00:00","event":)") + c.event_text +
                      R"(,"eventId":"ev-1","executionId":"run-1","requestId":"run-1","sequence":7,"sessionId":"chat-1",)"
                      R"("version":"agent.event.v1"})";
    EXPECT_EQ(service::page_event_text(envelope, *product), text);
    // The second way to the same text: the delta is read from the payload alone, without the event
    // type or the projected event.
    const auto delta = service::streamed_delta(c.payload);
    // The view makes this a comparison of characters; == between the const char* and the literal
    // would compare addresses. Both directions are checked: message_update rows must yield a delta
    // and the other rows must not.
    EXPECT_EQ(delta.has_value(), std::string_view(c.type) == "message_update");
    if (delta) {
      // Both ways are held to one expected text, so a change to the escaping or the members of one
      // has to be made in the other. The message tells which of the two failed.
      EXPECT_EQ(service::page_event_text(envelope, *delta), text) << "the delta written without a tree";
    }
  }
}

// The envelope's own members as the page reads them, whatever they hold.
TEST(RunProjectionTest, PageEventTextWritesTheEnvelopeAsItsTreeWould) {
  // The strings hold a quote, a line break, a backslash and a control character, so a member
  // copied into the text without escaping would show up as a difference.
  event::AgentEventEnvelope envelope;
  envelope.event_id = "ev \"1\"";
  envelope.session_id = "chat\n1";
  envelope.run_id = "run\\1";
  envelope.emitted_at = "t\x02";
  // The largest unsigned value, 18446744073709551615. Written through a signed 64-bit type it
  // would come out as -1.
  envelope.sequence = std::numeric_limits<std::uint64_t>::max();
  // ordered_json keeps the order of insertion and does not sort, so the members are listed here in
  // sorted order by hand. A new envelope member has to be added at its alphabetical place, or the
  // two texts differ.
  const nlohmann::ordered_json tree = {{"emittedAt", envelope.emitted_at}, {"event", {{"kind", "turn"}}},
                                       {"eventId", envelope.event_id},     {"executionId", envelope.run_id},
                                       {"requestId", envelope.run_id},     {"sequence", envelope.sequence},
                                       {"sessionId", envelope.session_id}, {"version", "agent.event.v1"}};
  EXPECT_EQ(service::page_event_text(envelope, nlohmann::ordered_json{{"kind", "turn"}}), tree.dump());
}

TEST(RunProjectionTest, ErrorTextsClassifyByTheFirstRuleThatHolds) {
  // The order of the rules shows in "403 exceeded the context length", which fits two categories
  // and must come out as authentication. A status code counts only when it stands alone: 14012
  // contains 401, 4290 contains 429 and 14030 contains 403, yet those texts remain provider_error.
  // Letter case does not matter, and the word "model" by itself is not enough for
  // model_unavailable. Text that matches no rule, the empty one included, is provider_error.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Rate limit 429", "rate_limited"},
      {"403 exceeded the context length", "authentication"},
      {"bad API KEY", "authentication"},
      {"HTTP 401", "authentication"},
      {"request 14012 failed", "provider_error"},
      {"run id 4290 and count 14030", "provider_error"},
      {"Too Many Requests", "rate_limited"},
      {"context window exceeded", "context_length"},
      {"request timed out", "timeout"},
      {"model not found", "model_unavailable"},
      {"model", "provider_error"},
      {"fetch failed", "network"},
      {"ECONNREFUSED 127.0.0.1", "network"},
      {"", "provider_error"},
  };
  for (const auto& [text, category] : cases) EXPECT_EQ(service::classify_agent_error_message(text), category) << text;
}

TEST(RunProjectionTest, FaultsOfErrorCategories) {
  // No category and "cancelled" both mean there is no fault to report. The mapping is not one to
  // one: unexpected_exit and forced_termination share a code, and so do authentication and
  // provider_error, so a code cannot be turned back into its category.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"cancelled", std::nullopt},
      {"network", "OVX-NET-2001"},
      {"timeout", "OVX-NET-2002"},
      {"rate_limited", "OVX-LLM-2201"},
      {"runtime_protocol", "OVX-AGENT-3102"},
      {"unexpected_exit", "OVX-AGENT-3103"},
      {"forced_termination", "OVX-AGENT-3103"},
      {"authentication", "OVX-LLM-2202"},
      {"provider_error", "OVX-LLM-2202"},
  };
  for (const auto& [category, code] : cases) {
    auto fault = service::fault_for_error_category(category);
    // Presence is compared first and fatally, so once a fault exists below, code is known to hold
    // a value and can be dereferenced.
    ASSERT_EQ(fault.has_value(), code.has_value()) << category.value_or("<none>");
    if (fault) {
      EXPECT_EQ(json(*fault).at("code"), *code);
    }
  }
}

TEST(RunProjectionTest, UsageOfAgentMessages) {
  struct UsageCase {
    json message;
    // Empty means the message has no usage member and yields no summary at all. That differs from
    // a usage that cannot be read, which gives zeros and still counts one model call.
    std::optional<std::array<std::uint64_t, 6>> expected;  // input, output, total, read, write, calls
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Without totalTokens the total is the sum of the four parts; with it the given number wins, so
  // input 10 and totalTokens 3 give 3. Negative and fractional counts are taken as 0: -1 and 1.5
  // with cache 2 and 4 make 0 + 0 + 2 + 4 = 6. A sum past the range stops at the maximum, so max +
  // 2 stays max.
  const std::vector<UsageCase> cases = {
      {{{"usage", {{"input", 10}, {"output", 5}}}}, std::array<std::uint64_t, 6>{10, 5, 15, 0, 0, 1}},
      {{{"usage", {{"input", 10}, {"totalTokens", 3}}}}, std::array<std::uint64_t, 6>{10, 0, 3, 0, 0, 1}},
      {{{"usage", {{"input", -1}, {"output", 1.5}, {"cacheRead", 2}, {"cacheWrite", 4}}}},
       std::array<std::uint64_t, 6>{0, 0, 6, 2, 4, 1}},
      {{{"usage", {{"input", max}, {"output", 2}}}}, std::array<std::uint64_t, 6>{max, 2, max, 0, 0, 1}},
      {{{"usage", "many"}}, std::array<std::uint64_t, 6>{0, 0, 0, 0, 0, 1}},
      {{{"role", "assistant"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto usage = service::agent_usage_from_message(c.message);
    ASSERT_EQ(usage.has_value(), c.expected.has_value()) << c.message.dump();
    if (!usage) continue;
    // The order must match the one noted at UsageCase::expected, since the arrays are compared by
    // position.
    const std::array<std::uint64_t, 6> got = {usage->input_tokens,      usage->output_tokens,      usage->total_tokens,
                                              usage->cache_read_tokens, usage->cache_write_tokens, usage->model_call_count};
    EXPECT_EQ(got, *c.expected) << c.message.dump();
  }
  // One below the maximum, so that adding 5 overflows: plain unsigned addition would wrap round to
  // 3, and the sum must stop at max instead. The call counts are added in the ordinary way, 1 + 1
  // = 2.
  product::AgentUsageSummary sum{max - 1, 1, 1, 0, 0, 1};
  service::add_usage(sum, product::AgentUsageSummary{5, 1, 1, 0, 0, 1});
  EXPECT_EQ(sum.input_tokens, max);
  EXPECT_EQ(sum.model_call_count, 2u);
}

TEST(RunProjectionTest, PromptTextListsAttachedFiles) {
  // With no files the prompt comes back exactly as given, outer spaces included, and without the
  // heading for attachments.
  EXPECT_EQ(*service::prompt_with_file_references(" hi ", {}), " hi ");
  // Line breaks in a name or a media type become spaces, which keeps each file on one line of the
  // list. The replacement is not trimmed: "c\r" turns into "c ", hence the space before the colon
  // in "- c : /z (a b)".
  auto text = service::prompt_with_file_references("look", {{"a\nb", "/x/y", "text/plain"}, {"c\r", "/z", "a\nb"}});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "look\n\nAttached local files:\n- a b: /x/y (text/plain)\n- c : /z (a b)\n");
  // One relative path fails the whole prompt, even though the first file is fine; no text listing
  // only the valid files is returned. The two bad paths, "b/c" and "d", still give a single error.
  auto relative = service::prompt_with_file_references("p", {{"a", "/a", "t"}, {"b", "b/c", "t"}, {"c", "d", "t"}});
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().detail(), "attached file path must be absolute");
}

}  // namespace
}  // namespace orvane::agent_runtime
