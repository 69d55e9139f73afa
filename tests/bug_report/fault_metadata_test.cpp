/*
 * Checks how fault metadata is read from the JSON fields of a log event and written back as a
 * minimal set of log fields. The tests start from one well-formed fault and change single members:
 * a bad required member makes the whole fault unrecognised, while a bad optional one is dropped,
 * limited or replaced by a default. The rules for identifiers, versions and phases are also tested
 * directly, since they decide which text may pass into the metadata.
 */
#include <gtest/gtest.h>

#include "bug_report/fault_metadata.hpp"

namespace bug_report = orvane::bug_report;
using nlohmann::json;

namespace {

// The well-formed baseline. Its incident id is in upper case on purpose, so that the tests can see
// it normalised to lower case.
json fault_fields() {
  return {{"event", "desktop_structured_fault"},
          {"error_code", "OVX-STORAGE-4102"},
          {"incident_id", "0F1E2D3C-4B5A-4987-8695-A4B3C2D1E0F9"},
          {"operation", "desktop.startup.storage_init"},
          {"source_kind", "storage"},
          {"phase", "startup"}};
}

// Takes the fields by value, so each case changes its own copy of the baseline. A null value
// erases the member rather than storing a JSON null.
json with(json fields, const std::string& name, json value) {
  if (value.is_null()) fields.erase(name);
  else fields[name] = std::move(value);
  return fields;
}

}  // namespace

TEST(SafeIdentifierTest, StrictForms) {
  struct Case {
    std::string text;
    std::optional<std::string> identifier;
  };
  // Surrounding blanks are trimmed, but an inner blank, a slash or a non-ASCII letter refuses the
  // whole text instead of being removed. 96 characters still pass and 97 don't.
  const std::vector<Case> cases = {
      {" desktop.startup.storage_init ", "desktop.startup.storage_init"},
      {"a:b-c_d.e", "a:b-c_d.e"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {std::string(96, 'a'), std::string(96, 'a')},
      {std::string(97, 'a'), std::nullopt},
      {"a b", std::nullopt},
      {"a/b", std::nullopt},
      {"café", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bug_report::safe_diagnostic_identifier(c.text), c.identifier) << c.text;
  EXPECT_EQ(bug_report::safe_app_version(" 0.5.1-rc.18+build_7 "), "0.5.1-rc.18+build_7");
  // Versions follow their own rule: the plus sign above is allowed, while the colon that
  // identifiers may contain is not.
  EXPECT_EQ(bug_report::safe_app_version("1:0"), std::nullopt);
  EXPECT_EQ(bug_report::safe_app_version(std::string(65, '1')), std::nullopt);
  EXPECT_EQ(bug_report::safe_desktop_fault_phase(" frontend "), "frontend");
  // Phases are trimmed but compared with their case, so the capital S is refused.
  EXPECT_EQ(bug_report::safe_desktop_fault_phase("Startup"), std::nullopt);
}

TEST(FaultMetadataTest, RecognisesAWellFormedFault) {
  auto metadata = bug_report::extract_desktop_fault_metadata(fault_fields());
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->error_code, "OVX-STORAGE-4102");
  EXPECT_EQ(metadata->incident_id, "0f1e2d3c-4b5a-4987-8695-a4b3c2d1e0f9");
  EXPECT_EQ(metadata->operation, "desktop.startup.storage_init");
  EXPECT_EQ(metadata->phase, "startup");
  // Optional members that the event doesn't have stay unset rather than becoming zero or an empty
  // text.
  EXPECT_FALSE(metadata->elapsed_ms || metadata->http_status || metadata->sqlite_code || metadata->app_version);
}

TEST(FaultMetadataTest, FieldRules) {
  struct Case {
    std::string name;
    json value;  // null removes the member
    bool recognised;
    std::function<void(const bug_report::DesktopFaultMetadata&)> check;
  };
  auto none = [](const bug_report::DesktopFaultMetadata&) {};
  // The event name must match exactly, while error codes are trimmed and must be known ones.
  // Incident ids may come in braces, as a URN or without hyphens. An unusable phase becomes
  // command. Numbers may arrive as text, so "+120" gives 120, and an elapsed time of 90,000,000 ms
  // is cut to 86,400,000, which is 24 hours. An HTTP status of 99 or 600 is dropped, but a zero
  // sqlite code is kept as a real value.
  const std::vector<Case> cases = {
      {"event", "desktop_structured_fault ", false, none},
      {"event", "desktop_startup_window_timeout", true, none},
      {"error_code", "OVX-FILE-9999", false, none},
      {"error_code", " OVX-FILE-4002 ", true, [](auto& m) { EXPECT_EQ(m.error_code, "OVX-FILE-4002"); }},
      {"incident_id", "not-a-uuid", false, none},
      {"incident_id", "{0f1e2d3c-4b5a-4987-8695-a4b3c2d1e0f9}", true, none},
      {"incident_id", "urn:uuid:0f1e2d3c-4b5a-4987-8695-a4b3c2d1e0f9", true, none},
      {"incident_id", "0F1E2D3C4B5A49878695A4B3C2D1E0F9", true,
       [](auto& m) { EXPECT_EQ(m.incident_id, "0f1e2d3c-4b5a-4987-8695-a4b3c2d1e0f9"); }},
      {"operation", "bad op", false, none},
      {"source_kind", nullptr, false, none},
      {"phase", "Startup", true, [](auto& m) { EXPECT_EQ(m.phase, "command"); }},
      {"phase", nullptr, true, [](auto& m) { EXPECT_EQ(m.phase, "command"); }},
      {"elapsed_ms", 90'000'000, true, [](auto& m) { EXPECT_EQ(m.elapsed_ms, 86'400'000u); }},
      {"elapsed_ms", "+120", true, [](auto& m) { EXPECT_EQ(m.elapsed_ms, 120u); }},
      {"elapsed_ms", "-5", true, [](auto& m) { EXPECT_FALSE(m.elapsed_ms); }},
      {"elapsed_ms", 1.5, true, [](auto& m) { EXPECT_FALSE(m.elapsed_ms); }},
      {"http_status", 99, true, [](auto& m) { EXPECT_FALSE(m.http_status); }},
      {"http_status", 600, true, [](auto& m) { EXPECT_FALSE(m.http_status); }},
      {"http_status", " 503 ", true, [](auto& m) { EXPECT_EQ(m.http_status, 503); }},
      {"sqlite_code", -1, true, [](auto& m) { EXPECT_FALSE(m.sqlite_code); }},
      {"sqlite_code", 0, true, [](auto& m) { EXPECT_EQ(m.sqlite_code, 0); }},
      {"app_version", "bad version", true, [](auto& m) { EXPECT_FALSE(m.app_version); }},
      {"app_version", "1.2.3", true, [](auto& m) { EXPECT_EQ(m.app_version, "1.2.3"); }},
  };
  for (const auto& c : cases) {
    auto metadata = bug_report::extract_desktop_fault_metadata(with(fault_fields(), c.name, c.value));
    ASSERT_EQ(metadata.has_value(), c.recognised) << c.name << " = " << c.value.dump();
    // The check runs only on recognised faults, because there is no metadata to look at otherwise.
    if (metadata) c.check(*metadata);
  }
}

TEST(FaultMetadataTest, MinimalLogFields) {
  // The result is dereferenced without a check because both changed members are valid, as the
  // field rules above show.
  auto metadata = *bug_report::extract_desktop_fault_metadata(
      with(with(fault_fields(), "elapsed_ms", 12), "event", "desktop_startup_window_timeout"));
  json fields = bug_report::desktop_fault_log_fields(metadata, "bad version");
  // The startup timeout event is written under the general event name, and a version with a blank
  // in it becomes unknown. The unset HTTP status and sqlite code are left out entirely, not
  // written as null.
  EXPECT_EQ(fields, (json{{"event", "desktop_structured_fault"},
                          {"incident_id", "0f1e2d3c-4b5a-4987-8695-a4b3c2d1e0f9"},
                          {"error_code", "OVX-STORAGE-4102"},
                          {"operation", "desktop.startup.storage_init"},
                          {"source_kind", "storage"},
                          {"phase", "startup"},
                          {"app_version", "unknown"},
                          {"elapsed_ms", 12}}));
  EXPECT_EQ(bug_report::desktop_fault_log_fields(metadata, "0.5.1")["app_version"], "0.5.1");
}
