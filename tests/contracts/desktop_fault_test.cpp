/*
 * Checks the desktop fault contract from three sides: the error codes and their text, the log
 * event written when a fault is built for an operation, and the JSON form of the fault record.
 * Tests that look at logging use a fixture that installs a capturing layer before the body runs
 * and removes it afterwards, so they read back what the constructors emitted. The tests of codes,
 * phase names and JSON need no logger and run without the fixture. Events pile up in the capture
 * for the length of one test, which is why looped tests read the newest event and compare the
 * total at the end.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <boost/uuid/string_generator.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/version.hpp"
#include "contracts/desktop_fault.hpp"
#include "support/log_capture.hpp"
#include "logging/logger.hpp"

namespace {

using namespace orvane::contracts::desktop_fault;
using orvane::OrvaneError;
namespace logging = orvane::logging;

using orvane::testing::CapturedEvent;
using CaptureLayer = orvane::testing::LogCapture;

// Fixture for tests that inspect log output. GoogleTest builds a new fixture object for each test,
// so the capture starts empty and no test sees another's events.
class DesktopFaultTest : public ::testing::Test {
 protected:
  // The layer must be installed before any fault is built, since the tests read events from this
  // capture alone. The "info" filter lets the error-level fault events through.
  void SetUp() override { logging::install(logging::Filter::parse_or_default("info"), {capture_}); }
  // Installing again with an empty layer list drops the capture, so tests that run later do not
  // log into it.
  void TearDown() override { logging::install(logging::Filter::parse_or_default("info"), {}); }

  // The one event a constructor must have emitted.
  CapturedEvent only_event() const {
    // EXPECT is used here because the ASSERT macros return without a value and so cannot be used
    // in a function that returns one. The test therefore goes on after a wrong count.
    auto events = capture_->events();
    EXPECT_EQ(events.size(), 1u);
    // Calling back() on an empty vector is undefined, so a missing event yields a default one and
    // the caller's field checks fail normally.
    return events.empty() ? CapturedEvent{} : events.back();
  }

  // Shared ownership lets the logger hold the same object that the tests read from.
  std::shared_ptr<CaptureLayer> capture_ = std::make_shared<CaptureLayer>();
};

// Checks the canonical text form of a version 4 UUID: lower-case hex in groups of 8-4-4-4-12. A
// failed ASSERT leaves only this helper, and the calling test continues.
void expect_v4_uuid(const std::string& id) {
  // The length is asserted first because the code below indexes up to position 35.
  ASSERT_EQ(id.size(), 36u) << id;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The group lengths put the hyphens at 8, 8+1+4=13, 18 and 23.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(id[i], '-') << id;
    } else {
      EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
    }
  }
  // Position 14 opens the third group and holds the version digit. Position 19 opens the fourth
  // group, where the variant bits 10xx allow only 8, 9, a or b.
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
}

// The order is part of the check: entry i must be the text of the enumerator with value i, so
// index 0 is OVX-AUTH-1005 and index 32 is OVX-CORE-9001. A code inserted in the middle of the
// enum has to be inserted at the same place here, and the array size raised with it.
constexpr std::array<std::string_view, 33> kAllCodes{
    "OVX-AUTH-1005",    "OVX-AUTH-1006",    "OVX-AUTH-1008",    "OVX-NET-2001",     "OVX-NET-2002",
    "OVX-CLOUD-2101",   "OVX-CLOUD-2102",   "OVX-LLM-2201",     "OVX-LLM-2202",     "OVX-RUNTIME-3001",
    "OVX-RUNTIME-3002", "OVX-RUNTIME-3003", "OVX-AGENT-3101",   "OVX-AGENT-3102",   "OVX-AGENT-3103",
    "OVX-AGENT-3104",   "OVX-FILE-4001",    "OVX-FILE-4002",    "OVX-FILE-4003",    "OVX-FILE-4004",
    "OVX-STORAGE-4101", "OVX-STORAGE-4102", "OVX-STORAGE-4103", "OVX-STORAGE-4104", "OVX-UPDATE-5001",
    "OVX-UPDATE-5002",  "OVX-UPDATE-5003",  "OVX-UPDATE-5004",  "OVX-MCP-6001",     "OVX-MCP-6002",
    "OVX-MCP-6003",     "OVX-MCP-6004",     "OVX-CORE-9001",
};

// Walks the enum by casting indices, so it pins the numeric values as well as the texts. Each code
// must read the same through as_str, fmt and JSON, and come back from JSON as the same enumerator.
TEST(DesktopErrorCodeTest, EveryCodeHasItsTextAndRoundTrips) {
  static_assert(sizeof(DesktopErrorCode) == 1);
  for (std::size_t i = 0; i < kAllCodes.size(); ++i) {
    auto code = static_cast<DesktopErrorCode>(i);
    EXPECT_EQ(as_str(code), kAllCodes[i]);
    EXPECT_EQ(fmt::format("{}", code), kAllCodes[i]);
    nlohmann::json j = code;
    EXPECT_EQ(j, kAllCodes[i]);
    EXPECT_EQ(j.get<DesktopErrorCode>(), code);
  }
}

TEST(DesktopErrorCodeTest, ReadingRefusesEveryOtherTextNamingTheCodes) {
  // Near misses of a valid code: an unknown number, wrong case, a leading space and a trailing
  // newline, then two values that are not strings. Codes are matched exactly, with none of the
  // trimming that legacy details get.
  for (const auto& bad : {nlohmann::json("OVX-CORE-9002"), nlohmann::json("ovx-core-9001"),
                          nlohmann::json(" OVX-CORE-9001"), nlohmann::json("OVX-CORE-9001\n"), nlohmann::json(9001),
                          nlohmann::json(nullptr)}) {
    // A try block is used in place of EXPECT_THROW because the message text is checked too.
    try {
      (void)bad.get<DesktopErrorCode>();
      // Reached only when the conversion returned without throwing.
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const nlohmann::json::exception& e) {
      std::string what = e.what();
      EXPECT_NE(what.find("unknown variant"), std::string::npos) << what;
      // The first and the last code stand for the whole list that the message has to name.
      EXPECT_NE(what.find("`OVX-AUTH-1005`"), std::string::npos) << what;
      EXPECT_NE(what.find("`OVX-CORE-9001`"), std::string::npos) << what;
    }
  }
}

// Legacy details are free-form texts from older replies that map to a code, or to nothing when no
// known text matches.
TEST(DesktopErrorCodeTest, LegacyDetailsAreTrimmedThenMatchedExactly) {
  struct Case {
    std::string_view detail;
    std::optional<DesktopErrorCode> code;
  };
  // Trimming covers Unicode white space, not just ASCII: U+3000, U+00A0, U+2029 and U+0085 all
  // fall away around web_login_required. What remains must match byte for byte, so a change of
  // case, an ASCII comma in place of U+FF0C or a trailing U+200B gives no code. Empty, blank and
  // truncated UTF-8 input must also yield nullopt.
  const std::vector<Case> cases = {
      {"web_login_required", DesktopErrorCode::Auth1005},
      {"refresh_token_revoked", DesktopErrorCode::Auth1006},
      {"invalid_refresh_token", DesktopErrorCode::Auth1006},
      {"refresh token 无效或已过期", DesktopErrorCode::Auth1006},
      {"该登录会话已失效\uFF0C请重新登录", DesktopErrorCode::Auth1006},
      {"invalid_email_or_password", DesktopErrorCode::Auth1008},
      {"email_or_password_invalid", DesktopErrorCode::Auth1008},
      {"email 或密码错误", DesktopErrorCode::Auth1008},
      {"  invalid_refresh_token\r\n", DesktopErrorCode::Auth1006},
      {"\t\u3000\u00A0web_login_required\u2029\u0085", DesktopErrorCode::Auth1005},
      {"INVALID_REFRESH_TOKEN", std::nullopt},
      {"该登录会话已失效,请重新登录", std::nullopt},  // ASCII comma
      {"invalid refresh token", std::nullopt},
      {"invalid_refresh_token\u200B", std::nullopt},  // zero-width space is no white space
      {"timeout", std::nullopt},
      {"", std::nullopt},
      {" \n ", std::nullopt},
      {"\xE3\x80", std::nullopt},  // truncated sequence at the end
  };
  for (const auto& c : cases) EXPECT_EQ(from_legacy_detail(c.detail), c.code) << c.detail;
}

TEST(DesktopFaultPhaseTest, Names) {
  EXPECT_EQ(as_str(DesktopFaultPhase::Startup), "startup");
  EXPECT_EQ(as_str(DesktopFaultPhase::Command), "command");
  EXPECT_EQ(as_str(DesktopFaultPhase::Runtime), "runtime");
  EXPECT_EQ(as_str(DesktopFaultPhase::Update), "update");
  EXPECT_EQ(as_str(DesktopFaultPhase::Frontend), "frontend");
}

// make builds a record without logging, unlike the for_operation family. Two calls with the same
// code must still differ in their id.
TEST_F(DesktopFaultTest, MakeWritesThreeKeysWithAFreshV4IdAndLogsNothing) {
  auto first = ClientFaultV1::make(DesktopErrorCode::Core9001);
  auto second = ClientFaultV1::make(DesktopErrorCode::Core9001);
  expect_v4_uuid(first.incident_id());
  EXPECT_NE(first.incident_id(), second.incident_id());
  // Comparing the text, not parsed JSON, fixes the key order too. The retry delay is unset and its
  // key is left out, not written as null.
  EXPECT_EQ(first.serialize(),
            R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":")" + first.incident_id() + R"("})");
  EXPECT_TRUE(capture_->events().empty());
}

TEST_F(DesktopFaultTest, WithIncidentIdKeepsTheGivenIdAndLogsNothing) {
  // The id is given in upper case to show that the stored text comes out in lower case.
  auto uuid = boost::uuids::string_generator()("0E1F2A3B-4C5D-4E6F-8A9B-0C1D2E3F4A5B");
  auto a = ClientFaultV1::with_incident_id(DesktopErrorCode::Net2001, uuid);
  auto b = ClientFaultV1::with_incident_id(DesktopErrorCode::Net2001, uuid);
  EXPECT_EQ(a.incident_id(), "0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.schema_version(), 1);
  EXPECT_EQ(a.retry_after_seconds(), std::nullopt);
  EXPECT_TRUE(capture_->events().empty());
}

// The fields are compared as an ordered list of name and typed value, so a reordered field or a
// changed integer type fails: http_status is unsigned while sqlite_code is signed, which leaves
// room for -1.
TEST_F(DesktopFaultTest, OperationEventCarriesTheFieldsInOrder) {
  auto fault = ClientFaultV1::for_operation_with_context(DesktopErrorCode::Storage4101, "desktop.data_dir.resolve",
                                                         "pathResolver", 404, 14, DesktopFaultPhase::Startup, 1234);
  auto event = only_event();
  EXPECT_EQ(event.level, logging::Level::Error);
  EXPECT_EQ(event.target, "orvane::contracts::desktop_fault");
  EXPECT_EQ(event.message, "desktop operation failed");
  std::vector<std::pair<std::string, logging::FieldValue>> expected = {
      {"event", std::string("desktop_structured_fault")},
      {"error_code", std::string("OVX-STORAGE-4101")},
      {"incident_id", fault.incident_id()},
      {"operation", std::string("desktop.data_dir.resolve")},
      {"source_kind", std::string("pathResolver")},
      {"http_status", std::uint64_t{404}},
      {"sqlite_code", std::int64_t{14}},
      {"phase", std::string("startup")},
      {"elapsed_ms", std::uint64_t{1234}},
      {"app_version", std::string(orvane::app::version())},
  };
  EXPECT_EQ(event.fields, expected);
  // Pins the version as a literal, so this line has to change with each version bump.
  EXPECT_EQ(orvane::app::version(), "0.5.1-rc.18");
  expect_v4_uuid(fault.incident_id());
  // Operation, source kind, phase and the numeric context go to the log only. The record carries
  // just the code and the id, and the id links it to the event.
  EXPECT_EQ(fault.serialize(),
            R"({"schemaVersion":1,"code":"OVX-STORAGE-4101","incidentId":")" + fault.incident_id() + R"("})");
}

// Out-of-range or absent context is replaced before it is logged, never refused.
TEST_F(DesktopFaultTest, ContextIsNormalisedForTheEvent) {
  struct Case {
    std::optional<std::uint16_t> http;
    std::optional<std::int32_t> sqlite;
    std::optional<std::uint64_t> elapsed;
    std::string logged_http, logged_sqlite, logged_elapsed;
  };
  // An HTTP status is kept from 100 to 599 and otherwise logged as 0, so 99 and 600 both give 0. A
  // SQLite code is kept from 0 up, while a negative or absent one becomes -1. Elapsed time is
  // capped at 86400000 ms, which is 24 hours, so 86399999 passes unchanged and 90000000 is cut;
  // absent gives 0.
  const std::vector<Case> cases = {
      {99, -5, 90'000'000, "0", "-1", "86400000"},
      {600, 0, 86'400'000, "0", "0", "86400000"},
      {100, 5, 86'399'999, "100", "5", "86399999"},
      {599, 2'147'483'647, 0, "599", "2147483647", "0"},
      {0, INT32_MIN, UINT64_MAX, "0", "-1", "86400000"},
      {65535, std::nullopt, std::nullopt, "0", "-1", "0"},
      {std::nullopt, std::nullopt, std::nullopt, "0", "-1", "0"},
  };
  for (const auto& c : cases) {
    auto fault = ClientFaultV1::for_operation_with_context(DesktopErrorCode::Core9001, "op", "kind", c.http, c.sqlite,
                                                           DesktopFaultPhase::Runtime, c.elapsed);
    // Earlier iterations' events are still in the capture, so the newest one belongs to this case.
    auto events = capture_->events();
    ASSERT_FALSE(events.empty());
    const auto& event = events.back();
    EXPECT_EQ(event.text("http_status"), c.logged_http);
    EXPECT_EQ(event.text("sqlite_code"), c.logged_sqlite);
    EXPECT_EQ(event.text("elapsed_ms"), c.logged_elapsed);
    EXPECT_EQ(event.text("incident_id"), fault.incident_id());
  }
  // Equal counts show that each construction logged exactly one event.
  EXPECT_EQ(capture_->events().size(), cases.size());
}

// The short form fills in the phase "command" and leaves the elapsed time absent, which is logged
// as 0. Identical arguments still give two incidents, each event carrying the id of its own
// record.
TEST_F(DesktopFaultTest, ForOperationLogsPhaseCommandAndNoElapsedTime) {
  auto first = ClientFaultV1::for_operation(DesktopErrorCode::File4004, "desktop.export.save", "io", 200, 3);
  auto second = ClientFaultV1::for_operation(DesktopErrorCode::File4004, "desktop.export.save", "io", 200, 3);
  auto events = capture_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].text("phase"), "command");
  EXPECT_EQ(events[0].text("elapsed_ms"), "0");
  EXPECT_EQ(events[0].text("http_status"), "200");
  EXPECT_EQ(events[0].text("sqlite_code"), "3");
  EXPECT_NE(first.incident_id(), second.incident_id());
  EXPECT_EQ(events[0].text("incident_id"), first.incident_id());
  EXPECT_EQ(events[1].text("incident_id"), second.incident_id());
}

// Covers how each kind of error picks a code and a source_kind. Most kinds map to one fixed code;
// cloud_api looks at its detail text first, and io looks at the error condition.
TEST_F(DesktopFaultTest, ErrorsMapToCodeAndCategory) {
  auto io = [](std::errc e) { return OrvaneError::io(std::make_error_code(e)); };
  struct Case {
    OrvaneError error;
    DesktopErrorCode code;
    std::string_view source_kind;
  };
  // Cases are pushed one at a time so each error can be moved in, as a braced initializer list
  // would copy them.
  std::vector<Case> cases;
  cases.push_back({OrvaneError::storage(5, "busy"), DesktopErrorCode::Storage4102, "storage"});
  cases.push_back({OrvaneError::serialization("x"), DesktopErrorCode::Core9001, "serialization"});
  cases.push_back({OrvaneError::node_execution("n", "m"), DesktopErrorCode::Core9001, "nodeExecution"});
  cases.push_back({OrvaneError::rule_engine("x"), DesktopErrorCode::Core9001, "ruleEngine"});
  cases.push_back({OrvaneError::llm_gateway("x"), DesktopErrorCode::Llm2201, "llmGateway"});
  // The detail goes through the same trim and exact match as from_legacy_detail, giving Auth1006.
  // The upper-case text in the next case does not match and falls back to Cloud2101.
  cases.push_back({OrvaneError::cloud_api(" invalid_refresh_token\n"), DesktopErrorCode::Auth1006, "cloudApi"});
  cases.push_back({OrvaneError::cloud_api("INVALID_REFRESH_TOKEN"), DesktopErrorCode::Cloud2101, "cloudApi"});
  cases.push_back({OrvaneError::cloud_api("timeout"), DesktopErrorCode::Cloud2101, "cloudApi"});
  cases.push_back({OrvaneError::cloud_api("email 或密码错误"), DesktopErrorCode::Auth1008, "cloudApi"});
  cases.push_back({OrvaneError::auth_session_expired(), DesktopErrorCode::Auth1006, "authSessionExpired"});
  cases.push_back({OrvaneError::runtime_unavailable("x"), DesktopErrorCode::Runtime3001, "runtimeUnavailable"});
  cases.push_back({OrvaneError::runtime_download("x"), DesktopErrorCode::Runtime3002, "runtimeDownload"});
  cases.push_back({OrvaneError::runtime_integrity("x"), DesktopErrorCode::Runtime3003, "runtimeIntegrity"});
  cases.push_back({OrvaneError::agent_already_running(), DesktopErrorCode::Agent3101, "agentAlreadyRunning"});
  cases.push_back({OrvaneError::agent_start_failed(), DesktopErrorCode::Agent3102, "agentStartFailed"});
  cases.push_back({OrvaneError::adapter("x"), DesktopErrorCode::File4003, "adapter"});
  cases.push_back({OrvaneError::config("x"), DesktopErrorCode::Core9001, "config"});
  cases.push_back({OrvaneError::write_actor_closed(), DesktopErrorCode::Storage4103, "writeActorClosed"});
  cases.push_back({io(std::errc::no_such_file_or_directory), DesktopErrorCode::File4002, "io"});
  cases.push_back({io(std::errc::permission_denied), DesktopErrorCode::File4001, "io"});
  cases.push_back({io(std::errc::operation_not_permitted), DesktopErrorCode::File4001, "io"});
  cases.push_back({io(std::errc::timed_out), DesktopErrorCode::Net2002, "io"});
  // An io error with no mapping of its own falls back to Core9001.
  cases.push_back({io(std::errc::file_exists), DesktopErrorCode::Core9001, "io"});
  // The same failure reported through the system category must map like the generic one, so the
  // mapping cannot depend on the category being generic.
  cases.push_back({OrvaneError::io(std::error_code(ENOENT, std::system_category())), DesktopErrorCode::File4002,
                   "io"});
  cases.push_back({OrvaneError::invalid_input("x"), DesktopErrorCode::Core9001, "invalidInput"});
  cases.push_back({OrvaneError::validation("x"), DesktopErrorCode::Core9001, "validation"});
  cases.push_back({OrvaneError::timeout("x"), DesktopErrorCode::Net2002, "timeout"});
  cases.push_back({OrvaneError::security_violation("x"), DesktopErrorCode::Core9001, "securityViolation"});
  cases.push_back({OrvaneError::internal("x"), DesktopErrorCode::Core9001, "internal"});
  cases.push_back({OrvaneError::other("x"), DesktopErrorCode::Core9001, "other"});

  for (auto& c : cases) {
    // Taken before the error is moved away in the next statement, since the failure messages below
    // still need it.
    std::string debug = c.error.debug();
    auto fault = ClientFaultV1::from_orvane_for_operation(std::move(c.error), "test.map");
    EXPECT_EQ(fault.code(), c.code) << debug;
    auto events = capture_->events();
    ASSERT_FALSE(events.empty());
    const auto& event = events.back();
    EXPECT_EQ(event.text("source_kind"), c.source_kind) << debug;
    EXPECT_EQ(event.text("error_code"), as_str(c.code)) << debug;
    EXPECT_EQ(event.text("phase"), "command");
    EXPECT_EQ(event.text("http_status"), "0");
    // Holds for the storage error as well: its own code 5 is not carried into the event. Only the
    // variant that takes codes explicitly logs one.
    EXPECT_EQ(event.text("sqlite_code"), "-1");
    EXPECT_EQ(event.text("elapsed_ms"), "0");
  }
  EXPECT_EQ(capture_->events().size(), cases.size());
}

// An error's detail may hold paths or user data, so the event takes only its category and the
// codes passed in. Here 503 and 5 come from the arguments.
TEST_F(DesktopFaultTest, ErrorTextsStayOutOfTheEvent) {
  ClientFaultV1::from_orvane_for_operation_with_codes(OrvaneError::storage(5, "/home/user/secret.db locked"),
                                                      "chat.save", 503, 5);
  auto event = only_event();
  EXPECT_EQ(event.text("sqlite_code"), "5");
  EXPECT_EQ(event.text("http_status"), "503");
  // Looks through every field, whatever its type, so a field added later is covered too.
  for (const auto& [name, value] : event.fields) {
    EXPECT_EQ(logging::field_text(value).find("secret"), std::string::npos) << name;
  }
}

// Reading accepts keys in any order and writing puts them in a fixed one. A null retry delay is
// read as absent and its key disappears, while 0 is a real value and stays.
TEST(ClientFaultJsonTest, RoundTripsKeepingOrAbsentRetryDelay) {
  struct Case {
    std::string input;
    std::string written;
  };
  // Unknown keys are dropped on reading, and a repeated key inside such a dropped value does no
  // harm. The limits are 255 for the schema version and 4294967295 for the delay. The incident id
  // is any string here, even an empty one or one that is no UUID.
  const std::vector<Case> cases = {
      {R"({"schemaVersion":1,"code":"OVX-NET-2002","incidentId":"abc","retryAfterSeconds":30})",
       R"({"schemaVersion":1,"code":"OVX-NET-2002","incidentId":"abc","retryAfterSeconds":30})"},
      {R"({"retryAfterSeconds":null,"incidentId":"x","code":"OVX-CORE-9001","schemaVersion":1})",
       R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":"x"})"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":"x","message":"dropped","nested":{"a":1,"a":2}})",
       R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":"x"})"},
      {R"({"schemaVersion":0,"code":"OVX-MCP-6004","incidentId":"","retryAfterSeconds":0})",
       R"({"schemaVersion":0,"code":"OVX-MCP-6004","incidentId":"","retryAfterSeconds":0})"},
      {R"({"schemaVersion":255,"code":"OVX-AUTH-1005","incidentId":"not a uuid","retryAfterSeconds":4294967295})",
       R"({"schemaVersion":255,"code":"OVX-AUTH-1005","incidentId":"not a uuid","retryAfterSeconds":4294967295})"},
  };
  for (const auto& c : cases) {
    auto fault = ClientFaultV1::deserialize(c.input);
    // Asserted because the result is dereferenced below, which needs a value.
    ASSERT_TRUE(fault.has_value()) << c.input << ": " << fault.error().display();
    EXPECT_EQ(fault->serialize(), c.written);
    // ordered_json keeps insertion order, so its dump can be compared as text. Plain json sorts
    // its keys, so the check after it compares values instead.
    nlohmann::ordered_json ordered = *fault;
    EXPECT_EQ(ordered.dump(), c.written);
    nlohmann::json value = *fault;
    EXPECT_EQ(value, nlohmann::json::parse(c.written));
  }
}

// Each case breaks one rule, and its reason is a fragment that the error detail must contain, so
// the rest of the wording may change freely.
TEST(ClientFaultJsonTest, RefusesMalformedRecords) {
  struct Case {
    std::string input;
    std::string_view reason;
  };
  // A repeated top-level key is refused even when the key itself is unknown, as with "extra".
  // Numbers must be whole and in range: 256 and 4294967296 are each one past the limit, and a
  // quoted number is not converted. A null schemaVersion is an error, although a null retry delay
  // is allowed.
  const std::vector<Case> cases = {
      {R"({"code":"OVX-CORE-9001","incidentId":"x"})", "missing field `schemaVersion`"},
      {R"({"schemaVersion":1,"incidentId":"x"})", "missing field `code`"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9001"})", "missing field `incidentId`"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":"x","code":"OVX-NET-2001"})",
       "duplicate field `code`"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":"x","extra":1,"extra":2})",
       "duplicate field `extra`"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9999","incidentId":"x"})", "unknown variant `OVX-CORE-9999`"},
      {R"({"schemaVersion":1,"code":"ovx-core-9001","incidentId":"x"})", "unknown variant `ovx-core-9001`"},
      {R"({"schemaVersion":256,"code":"OVX-CORE-9001","incidentId":"x"})", "schemaVersion"},
      {R"({"schemaVersion":-1,"code":"OVX-CORE-9001","incidentId":"x"})", "schemaVersion"},
      {R"({"schemaVersion":1.5,"code":"OVX-CORE-9001","incidentId":"x"})", "schemaVersion"},
      {R"({"schemaVersion":"1","code":"OVX-CORE-9001","incidentId":"x"})", "schemaVersion"},
      {R"({"schemaVersion":null,"code":"OVX-CORE-9001","incidentId":"x"})", "schemaVersion"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":7})", "incidentId"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":"x","retryAfterSeconds":4294967296})",
       "retryAfterSeconds"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":"x","retryAfterSeconds":-1})",
       "retryAfterSeconds"},
      {R"({"schemaVersion":1,"code":"OVX-CORE-9001","incidentId":"x","retryAfterSeconds":"30"})",
       "retryAfterSeconds"},
      {R"(["OVX-CORE-9001"])", "expected struct ClientFaultV1"},
      {R"({"schemaVersion":1,)", "parse_error"},
  };
  for (const auto& c : cases) {
    auto fault = ClientFaultV1::deserialize(c.input);
    ASSERT_FALSE(fault.has_value()) << c.input;
    // Bad syntax and bad content end in the same error kind, so callers handle one kind for both.
    EXPECT_EQ(fault.error().kind(), OrvaneError::Kind::Serialization);
    EXPECT_NE(fault.error().detail().find(c.reason), std::string::npos) << c.input << ": " << fault.error().detail();
  }
}

}  // namespace
