// The plugin market's record readers over JSON text: the exact error of each
// kind of bad input, the array form, skipped keys and the defaults kept.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "plugin_market/records.hpp"

namespace {

namespace pm = orvane::plugin_market;

// The reader's error, or "ok".
template <typename T>
std::string record_error(std::string_view text) {
  // T can't be deduced from the text, so it is named at each use. Each instantiation has the same
  // plain signature, whichever record it reads.
  auto read = pm::parse_record<T>(text);
  return read ? "ok" : read.error();
}

// One row of the error table: a reader, its input and the exact result expected, where "ok" stands
// for a successful read.
struct RecordErrorCase {
  // A function pointer hides the record type, which lets readers of different records share one
  // array.
  std::string (*read)(std::string_view);
  // Both views refer to string literals, which live as long as the program, so the rows need no
  // copies.
  std::string_view text;
  std::string_view error;
};

// Compares whole messages, so any change of wording in a reader fails here. Rows are grouped by
// record, from single components to the files and responses that nest other records.
TEST(PluginMarketRecords, ReadErrorsAreExact) {
  // Some rows differ by one detail on purpose. `enabled` may be left out of an object but not be
  // null, and the array form needs all four elements. Optional strings such as `logo` do accept
  // null. `plugins` may be missing or null but not an object, while a snapshot's `entries` may be
  // null but not missing. Errors from nested records carry no path: an empty author reports just
  // the missing `name`. The manifest with a bad `skills` and an empty interface reports `skills`
  // alone.
  const RecordErrorCase cases[] = {
      {record_error<pm::PluginComponent>, R"({"kind":"skill","path":"a","count":1,"x":true})", "ok"},
      {record_error<pm::PluginComponent>, R"(["mcp","a",2,true])", "ok"},
      {record_error<pm::PluginComponent>, R"(["mcp","a",2])", "invalid length 3, expected struct PluginComponent with 4 elements"},
      {record_error<pm::PluginComponent>, R"({"kind":"skill","path":"a","count":1,"enabled":null})",
       "invalid type: null, expected a boolean"},
      {record_error<pm::PluginComponent>, R"({"kind":"Skill","path":"a","count":1})",
       "unknown variant `Skill`, expected one of `skill`, `extension`, `prompt`, `theme`, `mcp`, `app`, `agent`, "
       "`command`, `hook`, `script`, `asset`"},
      {record_error<pm::PluginComponent>, R"({"kind":1,"path":"a","count":1})",
       "invalid type: expected enum PluginComponentKind"},
      {record_error<pm::PluginComponent>, R"({"kind":"skill","count":1})", "missing field `path`"},
      {record_error<pm::PluginComponent>, R"({"kind":"skill","path":"a","count":-1})",
       "invalid value: integer `-1`, expected u64"},
      {record_error<pm::PluginComponent>, R"({"kind":"skill","path":"a","path":"b","count":1})",
       "duplicate field `path`"},
      {record_error<pm::PluginComponent>, R"("skill")",
       "invalid type: string \"skill\", expected struct PluginComponent"},
      {record_error<pm::PluginReadiness>, R"({"status":"blocked"})", "missing field `messages`"},
      {record_error<pm::PluginReadiness>, R"({"status":"blocked","messages":[1]})",
       "invalid type: integer `1`, expected a string"},
      {record_error<pm::PluginReadiness>, R"({"status":null,"messages":[]})",
       "invalid type: expected enum PluginReadinessStatus"},
      {record_error<pm::ManifestInterface>, R"({"displayName":"A","shortDescription":"s","category":"c"})", "ok"},
      {record_error<pm::ManifestInterface>,
       R"({"displayName":"A","shortDescription":"s","category":"c","defaultPrompt":null,"logo":null})", "ok"},
      {record_error<pm::ManifestInterface>,
       R"({"displayName":"A","shortDescription":"s","category":"c","defaultPrompt":[1]})",
       "data did not match any variant of untagged enum StringOrStrings"},
      {record_error<pm::ManifestInterface>,
       R"({"displayName":"A","shortDescription":"s","category":"c","logo":3})",
       "invalid type: integer `3`, expected a string"},
      {record_error<pm::PluginManifest>,
       R"({"name":"n","version":"1","description":"d","author":{"name":"a"},"hooks":{"x":1},)"
       R"("interface":{"displayName":"A","shortDescription":"s","category":"c"}})",
       "ok"},
      {record_error<pm::PluginManifest>, R"({"name":"n","version":"1","description":"d","author":{}})",
       "missing field `name`"},
      {record_error<pm::PluginManifest>, R"({"name":"n","version":"1","description":"d","author":{"name":"a"}})",
       "missing field `interface`"},
      {record_error<pm::PluginManifest>,
       R"({"name":"n","version":"1","description":"d","author":{"name":"a"},"skills":[],"interface":{}})",
       "invalid type: sequence, expected a string"},
      {record_error<pm::MarketplaceFile>, R"({"name":"m"})", "ok"},
      {record_error<pm::MarketplaceFile>, R"({"name":"m","plugins":null})", "ok"},
      {record_error<pm::MarketplaceFile>, R"({"name":"m","plugins":{}})", "invalid type: expected a sequence for `plugins`"},
      {record_error<pm::MarketplaceFile>,
       R"({"name":"m","plugins":[{"name":"p","source":{"source":"local","path":"."},"policy":{"installation":"A"},"category":"c"}]})",
       "missing field `authentication`"},
      {record_error<pm::PluginInstallRequest>, R"({"pluginId":"p"})", "ok"},
      {record_error<pm::PluginInstallRequest>, R"({"pluginId":"p","acknowledgeRisks":null})",
       "invalid type: null, expected a boolean"},
      {record_error<pm::PluginInstallRequest>, R"(["p"])", "invalid length 1, expected struct PluginInstallRequest with 2 elements"},
      {record_error<pm::PluginPreflightRequest>, R"({})", "missing field `pluginId`"},
      {record_error<pm::PluginComponentStateRequest>, R"({"pluginId":"p","kind":"hook","path":"h"})",
       "missing field `enabled`"},
      {record_error<pm::PluginMarketSnapshot>,
       R"({"schemaVersion":2,"repository":"r","commit":"c","syncedAt":"t","rejected":[]})",
       "missing field `entries`"},
      {record_error<pm::PluginMarketSnapshot>,
       R"({"schemaVersion":2,"repository":"r","commit":"c","etag":null,"syncedAt":"t","entries":null,"rejected":[]})",
       "ok"},
      {record_error<pm::GitHubCommitResponse>, R"({"sha":"s","commit":{"committer":{"date":null}}})", "ok"},
      {record_error<pm::GitHubCommitResponse>, R"({"sha":"s","commit":{}})", "missing field `committer`"},
      {record_error<pm::GitHubCommitResponse>, R"({"sha":"s","commit":{"committer":{"date":5}}})",
       "invalid type: integer `5`, expected a string"},
  };
  // The input is printed with a mismatch, since the line number is the same for every row. The
  // loop goes on, so one run shows all the rows that differ.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.text), c.error) << c.text;
}

// Looks at the values of successful reads, which the table above can't show: what optional members
// hold when their key is absent or null, and how alternative forms are converted.
TEST(PluginMarketRecords, DefaultsAndArrayFormsAreKept) {
  // Array elements are matched by position, in the order kind, path, count, enabled. The last one
  // is true here so that it can't be confused with the default.
  auto component = pm::parse_record<pm::PluginComponent>(R"(["hook","h.json",3,true])");
  // Stops the test on a failed read, because the lines after it dereference the result. The reads
  // below are guarded in the same way.
  ASSERT_TRUE(component) << component.error();
  EXPECT_EQ(*component, (pm::PluginComponent{pm::PluginComponentKind::Hook, "h.json", 3, true}));

  // The text has no key for the skill names or the content hash, and gives homepage as null. The
  // read must still succeed, so these are the members whose absence is tolerated.
  auto entry = pm::parse_record<pm::PluginMarketEntry>(
      R"({"id":"p@m","name":"p","displayName":"P","version":"1","description":"d","author":"a","license":"MIT",)"
      R"("category":"c","homepage":null,"repository":"r","defaultPrompts":["go"],"components":[],)"
      R"("source":{"marketplace":"m","repository":"r","repositoryUrl":"u","commit":"c","pluginPath":"p","official":true},)"
      R"("installationPolicy":"A","authenticationPolicy":"B","installed":false,"enabled":false,)"
      R"("updateAvailable":false,"removedUpstream":false,"readiness":{"status":"needs_action","messages":["m"]}})");
  ASSERT_TRUE(entry) << entry.error();
  // An absent key leaves the member at its default instead of giving a "missing field" error.
  EXPECT_TRUE(entry->skill_names.empty());
  EXPECT_EQ(entry->content_hash, "");
  // Here the key is present with null, which ends up as no value at all.
  EXPECT_FALSE(entry->homepage);
  EXPECT_EQ(entry->readiness.status, pm::PluginReadinessStatus::NeedsAction);

  // Three loosely typed members in one manifest: hooks as null, mcpServers as an array and
  // defaultPrompt as a single string.
  auto manifest = pm::parse_record<pm::PluginManifest>(
      R"({"name":"n","version":"1","description":"d","author":{"name":"a"},"hooks":null,"mcpServers":[1],)"
      R"("interface":{"displayName":"A","shortDescription":"s","category":"c","defaultPrompt":"go"}})");
  ASSERT_TRUE(manifest) << manifest.error();
  // Null counts as not declared. That matters for component discovery, where hooks set to an
  // object produce a Hook component.
  EXPECT_FALSE(manifest->hooks);
  // Other JSON is kept unchanged and its shape isn't checked by the reader, so even [1] passes
  // through.
  EXPECT_EQ(manifest->mcp_servers, pm::json::parse("[1]"));
  // defaultPrompt may be a string or a list of strings. into_vec gives callers one form for both,
  // so "go" becomes a list with one element.
  EXPECT_EQ(manifest->interface.default_prompt.into_vec(), std::vector<std::string>{"go"});
}

}  // namespace
