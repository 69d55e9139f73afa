/*
 * Reads adapter rows and builds the records for the list and the detail. Both queries select the
 * same columns, so read_row serves both, and head writes the fields they share. The rest comes out
 * of the config document through typed, which gives a null pointer for a missing member or a wrong
 * type; the code then falls back to a default or leaves the item out. Database errors are passed
 * on as text.
 */
#include "workbench/adapters.hpp"

namespace orvane::workbench {

namespace {

// read_row takes columns by position, so both statements must keep this order.
constexpr std::string_view kListSql = "SELECT id, name, adapter_type, config FROM adapters ORDER BY updated_at DESC";
constexpr std::string_view kDetailSql = "SELECT id, name, adapter_type, config FROM adapters WHERE id = ?";

struct AdapterRow {
  std::string id, name, type;
  Json config;
};

TextResult<AdapterRow> read_row(const Row& row) {
  auto id = row.text(0);
  if (!id) return text_error(id.error());
  auto name = row.text(1);
  if (!name) return text_error(name.error());
  auto type = row.text(2);
  if (!type) return text_error(type.error());
  auto config = row.text(3);
  if (!config) return text_error(config.error());
  Json parsed = Json::parse(*config, nullptr, false);
  // A null config is not an object, so every member lookup on it fails and the adapter still
  // appears, with defaults.
  if (parsed.is_discarded()) parsed = nullptr;
  return AdapterRow{*id, *name, *type, std::move(parsed)};
}

// The pointer leads into doc and is valid only while doc lives unchanged.
const Json* member(const Json& doc, const char* key) {
  if (!doc.is_object()) return nullptr;
  auto it = doc.find(key);
  return it == doc.end() ? nullptr : &*it;
}

const Json* typed(const Json& doc, const char* key, bool (Json::*is)() const noexcept) {
  const Json* m = member(doc, key);
  return m != nullptr && (m->*is)() ? m : nullptr;
}

// The six leading fields shared by the list and the detail.
Record head(const AdapterRow& a, Record mapping_count) {
  // Without a string status the adapter counts as active; a missing description is sent as null.
  const Json* status = typed(a.config, "status", &Json::is_string);
  const Json* description = typed(a.config, "description", &Json::is_string);
  return Record{{"id", a.id},
                {"name", a.name},
                {"type", a.type},
                {"status", status ? status->get<std::string>() : "active"},
                {"description", description ? Record(description->get<std::string>()) : Record(nullptr)},
                {"mappingCount", std::move(mapping_count)}};
}

Record texts(const Json& doc, const char* key) {
  Record out = Record::array();
  if (const Json* list = typed(doc, key, &Json::is_array))
    for (const auto& v : *list)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

}  // namespace

runtime::Task<TextResult<Record>> adapter_list(storage::StorageEngine& storage) {
  Record out = Record::array();
  auto ran = co_await for_each_row(storage, kListSql, {}, [&](const Row& row) -> TextResult<void> {
    auto a = read_row(row);
    if (!a) return text_error(a.error());
    // Counts the stored entries, usable or not, and gives null when there is no list; the detail
    // counts only the entries it keeps and gives 0.
    const Json* mappings = typed(a->config, "mappings", &Json::is_array);
    out.push_back(head(*a, mappings ? Record(mappings->size()) : Record(nullptr)));
    return {};
  });
  if (!ran) co_return text_error(std::move(ran.error()));
  co_return out;
}

runtime::Task<TextResult<Record>> adapter_get_detail(storage::StorageEngine& storage, std::string adapter_id) {
  std::optional<AdapterRow> adapter;
  std::vector<Json> by_key = {adapter_id};
  auto found = co_await first_row(storage, kDetailSql, by_key, [&](const Row& row) -> TextResult<void> {
    auto a = read_row(row);
    if (!a) return text_error(a.error());
    adapter = std::move(*a);
    return {};
  });
  if (!found) co_return text_error(std::move(found.error()));
  // The query succeeded but no row was delivered, so no adapter has this id.
  if (!adapter) co_return text_error("适配器 " + adapter_id + " 不存在");

  Record mappings = Record::array();
  if (const Json* list = typed(adapter->config, "mappings", &Json::is_array)) {
    for (const auto& m : *list) {
      const Json* source = typed(m, "source", &Json::is_string);
      const Json* target = typed(m, "target", &Json::is_string);
      // An entry needs both ends; one with only a source is dropped. The optional keys below are
      // set only when present with the right type.
      if (!source || !target) continue;
      Record mapping = {{"source", source->get<std::string>()}, {"target", target->get<std::string>()}};
      if (const Json* required = typed(m, "required", &Json::is_boolean)) mapping["required"] = required->get<bool>();
      if (const Json* transform = typed(m, "transform", &Json::is_string))
        mapping["transform"] = transform->get<std::string>();
      mappings.push_back(std::move(mapping));
    }
  }
  const Json* samples = typed(adapter->config, "sample_data", &Json::is_array);
  // Must come before the move in the next statement, after which the count could no longer be
  // read.
  Record detail = head(*adapter, mappings.size());
  detail["mappings"] = std::move(mappings);
  detail["sourceFields"] = texts(adapter->config, "source_fields");
  detail["targetFields"] = texts(adapter->config, "target_fields");
  detail["sampleData"] = samples ? sorted(*samples) : Record::array();
  co_return detail;
}

}  // namespace orvane::workbench
