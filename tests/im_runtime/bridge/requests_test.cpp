// The bridge's pure helpers: body records, session ids, attachment types and
// the public error codes with their statuses.
#include <gtest/gtest.h>

#include "im_runtime/bridge/framing.hpp"
#include "im_runtime/bridge/requests.hpp"
#include "storage/storage_test_support.hpp"

#include <fstream>

namespace orvane::im_runtime::bridge {
namespace requests_test {

TEST(BridgeRequestsTest, BodiesAreObjectsOrFullArraysWithoutRepeatsOrTrailingText) {
  // An unknown field is ignored, and null for an optional field reads as absent.
  auto events = parse_body<EventsRequest>(R"({"sessionId":"s","after":7,"executionId":null,"extra":1})");
  ASSERT_TRUE(events) << events.error().display();
  EXPECT_EQ(events->session_id, "s");
  EXPECT_EQ(events->after, 7u);
  EXPECT_EQ(events->execution_id, std::nullopt);
  // In the array form the position decides the field: session id, prompt, file references.
  auto array = parse_body<SessionPromptRequest>(R"(["s","hi",["/a"]])");
  ASSERT_TRUE(array) << array.error().display();
  EXPECT_EQ(array->file_references, std::vector<std::string>{"/a"});
  // A missing session id passes the reader for this record; refusing it is left to the route,
  // which answers im_acp_invalid_request and not the reader's im_acp_internal.
  auto empty = parse_body<SessionRequest>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->session_id, std::nullopt);
  auto permission = parse_body<PermissionResponseRequest>(R"({"id":"p","allowed":false})");
  ASSERT_TRUE(permission);
  EXPECT_FALSE(permission->allowed);
  EXPECT_EQ(permission->value, std::nullopt);

  // In order: a repeated key, text after the value, a wrong type, too few elements, a bare string,
  // an empty body, a missing required field, too many elements and a negative number for an
  // unsigned field.
  const char* refused[] = {
      R"({"sessionId":"s","sessionId":"t"})", R"({"sessionId":"s"} x)", R"({"sessionId":1})", "[]", "\"s\"", "",
      R"({"prompt":"p"})", R"(["s","t"])", R"({"sessionId":"s","after":-1})",
  };
  for (const auto* body : refused) {
    // Just the last body contains "after". It has to be read as EventsRequest, since a record
    // without that field would take it for an unknown one and ignore it.
    const bool events_body = std::string_view(body).find("after") != std::string_view::npos;
    // Starts out as success and is overwritten by a failure of whichever reader ran, so both
    // branches share the checks below.
    Result<void> parsed;
    if (events_body) {
      if (auto read = parse_body<EventsRequest>(body); !read) parsed = fail(read.error());
    } else if (auto read = parse_body<SessionCancelRequest>(body); !read) {
      parsed = fail(read.error());
    }
    ASSERT_FALSE(parsed) << body;
    EXPECT_EQ(parsed.error().kind(), OrvaneError::Kind::Serialization) << body;
    // A body that cannot be read counts as internal, not as an invalid request.
    EXPECT_EQ(public_error_code(parsed.error()), "im_acp_internal") << body;
  }
}

// Flattens the outcome to text: "ok" or the reader's message. Each instance has the same
// signature, so one table can mix record types through a function pointer.
template <typename Record>
std::string body_error(std::string_view body) {
  auto read = parse_body<Record>(body);
  return read ? "ok" : read.error().detail();
}

TEST(BridgeRequestsTest, BodyErrorsAreTheReadersTexts) {
  struct Case {
    std::string (*read)(std::string_view);
    std::string_view body;
    std::string_view error;
  };
  // Null and missing are different cases. An optional session id may be null; fileReferences may
  // be missing but not null; `after` may not be null. The array ["s",null,3] shows the order for
  // events: session id, execution id, then the position.
  const Case cases[] = {
      {body_error<SessionRequest>, R"({"sessionId":null})", "ok"},
      {body_error<SessionRequest>, R"({"sessionId":2})", "invalid type: integer `2`, expected a string"},
      {body_error<SessionRequest>, R"(["s","t"])", "invalid length 2, expected struct SessionRequest with 1 element"},
      {body_error<SessionCancelRequest>, R"({})", "missing field `sessionId`"},
      {body_error<SessionPromptRequest>, R"({"sessionId":"s","prompt":"p"})", "ok"},
      {body_error<SessionPromptRequest>, R"({"sessionId":"s","prompt":"p","fileReferences":null})",
       "invalid type: null, expected a sequence"},
      {body_error<SessionPromptRequest>, R"({"sessionId":"s","fileReferences":[]})", "missing field `prompt`"},
      {body_error<SessionModeRequest>, R"({"sessionId":"s","modeId":true})", "invalid type: boolean `true`, expected a string"},
      {body_error<EventsRequest>, R"({"sessionId":"s","after":null})", "invalid type: null, expected u64"},
      {body_error<EventsRequest>, R"(["s",null,3])", "ok"},
      {body_error<EventsRequest>, R"(7)", "invalid type: integer `7`, expected struct EventsRequest"},
      {body_error<PermissionResponseRequest>, R"({"id":"p"})", "missing field `allowed`"},
      {body_error<PermissionResponseRequest>, R"({"id":"p","allowed":true,"value":{}})", "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.read(c.body), c.error) << c.body;
}

TEST(BridgeRequestsTest, SessionIdsAreCheckedAsSentAndUsedUntrimmed) {
  EXPECT_TRUE(validate_session_id(std::string(128, 'a')));
  // The space counts towards the length: 1 + 127 makes exactly the 128 allowed.
  EXPECT_TRUE(validate_session_id(" " + std::string(127, 'a')));
  // One over the limit, then ids that are empty or blank. The last is the ideographic space, so
  // blank is not limited to ASCII.
  for (const auto& id : {std::string(129, 'a'), std::string(), std::string("  \t"), std::string("\u3000")}) {
    auto checked = validate_session_id(id);
    ASSERT_FALSE(checked) << id;
    EXPECT_EQ(checked.error().detail(), "im_acp_session_invalid");
  }
}

TEST(BridgeRequestsTest, MimeTypesComeFromTheLastExtensionWithoutCase) {
  // "a.tar.gz" goes by "gz", which has no type of its own here. ".png" is a file name with a
  // leading dot and so has no extension. Both fall back to application/octet-stream, as does an
  // extension that is not UTF-8.
  const std::pair<const char*, const char*> cases[] = {
      {"/d/X.JPG", "image/jpeg"},         {"/d/a.jpeg", "image/jpeg"},   {"/d/a.Png", "image/png"},
      {"/d/a.gif", "image/gif"},          {"/d/a.webp", "image/webp"},   {"/d/a.pdf", "application/pdf"},
      {"/d/a.zip", "application/zip"},    {"/d/a.md", "text/plain"},     {"/d/a.TXT", "text/plain"},
      {"/d/a.json", "application/json"},  {"/d/a.tar.gz", "application/octet-stream"},
      {"/d/README", "application/octet-stream"}, {"/d/.png", "application/octet-stream"},
      {"/d/a.\xff", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(mime_for_path(path), type) << path;
}

// A name that is not UTF-8 cannot come through a JSON body; the rule still holds.
TEST(BridgeRequestsTest, AFileNameThatIsNotUtf8IsCalledAttachment) {
  storage::testing::TempDir dir;
  // The byte 0xff cannot occur in UTF-8. The file is created below because a reference must name
  // an existing one.
  const std::string path = (dir.path() / "odd-\xff.png").string();
  std::ofstream(path) << "x";
  auto files = validate_file_references({path}, dir.path());
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].filename, "attachment");
  // The type still comes from the extension, although the name itself was replaced.
  EXPECT_EQ((*files)[0].mime_type, "image/png");
  // The path keeps its place and shows the bad byte as U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ((*files)[0].path, (dir.path() / "odd-\xef\xbf\xbd.png").string());
  // Without the data folder nothing can lie inside it, so even an existing file is refused.
  auto missing_folder = validate_file_references({path}, dir.path() / "absent");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error().detail(), "im_acp_attachment_invalid");
  // An empty list passes although the folder is absent, so prompts without files do not depend on
  // it.
  EXPECT_TRUE(validate_file_references({}, dir.path() / "absent"));
}

TEST(BridgeRequestsTest, ErrorsBecomeTheirPublicCodesAndStatuses) {
  struct Case {
    OrvaneError error;
    const char* code;
    int status;
  };
  // A validation text goes out unchanged when it is a public code and becomes
  // im_acp_invalid_request otherwise, as "other" shows. The limit and size errors for attachments
  // merge into one code. Security violations give "unauthorized" whatever their text, and errors
  // without a public meaning give im_acp_internal.
  const Case cases[] = {
      {OrvaneError::invalid_input("not_found"), "not_found", 404},
      {OrvaneError::security_violation("anything"), "unauthorized", 401},
      {OrvaneError::validation("im_acp_session_busy"), "im_acp_session_busy", 400},
      {OrvaneError::validation("im_acp_session_start_aborted"), "im_acp_session_start_aborted", 400},
      {OrvaneError::validation("other"), "im_acp_invalid_request", 400},
      {OrvaneError::timeout("t"), "im_acp_timeout", 400},
      {OrvaneError::internal("i"), "im_acp_internal", 400},
      {OrvaneError::other("o"), "im_acp_internal", 400},
      {map_runtime_error(OrvaneError::runtime_unavailable("agent gone")), "im_acp_pi_unavailable", 400},
      {OrvaneError::config("c"), "im_acp_model_route_unavailable", 400},
      {OrvaneError::invalid_input("im_acp_no_active_run"), "im_acp_no_active_run", 400},
      {OrvaneError::invalid_input("im_acp_attachment_limit"), "im_acp_attachment_invalid", 400},
      {OrvaneError::invalid_input("im_acp_attachment_too_large"), "im_acp_attachment_invalid", 400},
      {OrvaneError::invalid_input("im_acp_session_invalid"), "im_acp_invalid_request", 400},
      {OrvaneError::storage(1, "s"), "im_acp_internal", 400},
      {OrvaneError::io(std::make_error_code(std::errc::io_error)), "im_acp_internal", 400},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(public_error_code(c.error), c.code) << c.error.debug();
    // The status is derived from the public code, not from the error: 404 and 401 belong to one
    // code each in this table, and the rest answer 400.
    EXPECT_EQ(status_for_code(public_error_code(c.error)), c.status) << c.error.debug();
  }
  // The runtime's own text is replaced for an unavailable runtime, while a timeout passes through
  // with its text intact.
  EXPECT_EQ(map_runtime_error(OrvaneError::runtime_unavailable("agent gone")).detail(), "im_acp_pi_unavailable");
  EXPECT_EQ(map_runtime_error(OrvaneError::timeout("late")).detail(), "late");
}

}  // namespace requests_test
}  // namespace orvane::im_runtime::bridge
