/*
 * Translates the IM records and enums between C++ values and JSON. Writing goes from a record
 * through its described member list to util::record_json, with enums turned into their names on
 * the way. Reading goes through util::read_record for requests and through one name table for
 * platforms, so a platform is accepted in the same forms alone or as a member.
 */
#include "im_runtime/types.hpp"

#include "util/json_record.hpp"

namespace orvane::im_runtime::types {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Used for reading; stored_name() does the writing. The two must hold the same texts, or a written
// platform could not be read back.
constexpr util::EnumName<ImPlatform> kPlatforms[] = {
    {"wechat", ImPlatform::WeChat},
    {"lark", ImPlatform::Lark},
    {"telegram", ImPlatform::Telegram},
    {"whatsapp", ImPlatform::WhatsApp},
};

}  // namespace

std::string_view stored_name(ImPlatform platform) {
  switch (platform) {
    case ImPlatform::WeChat: return "wechat";
    case ImPlatform::Lark: return "lark";
    case ImPlatform::Telegram: return "telegram";
    case ImPlatform::WhatsApp: return "whatsapp";
  }
  // Reached only by a value outside the enumerators, since each case returns.
  return "wechat";
}

// Differs from stored_name() for WeChat and Lark, so these names cannot stand in for stored ones:
// read_platform() knows "wechat" but not "weixin".
std::string_view connector_name(ImPlatform platform) {
  switch (platform) {
    case ImPlatform::WeChat: return "weixin";
    case ImPlatform::Lark: return "feishu";
    case ImPlatform::Telegram: return "telegram";
    case ImPlatform::WhatsApp: return "whatsapp";
  }
  return "weixin";
}

Result<ImPlatform> read_platform(const json& value) {
  if (value.is_string()) return util::read_enum(value.get_ref<const std::string&>(), kPlatforms);
  // {"lark": null} reads as Lark, while {}, {"lark": 1} and an object with two keys fall through
  // to the error. The size is tested before begin() is dereferenced, which an empty object would
  // not allow.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null())
    return util::read_enum(value.begin().key(), kPlatforms);
  return fail(OrvaneError::serialization("invalid type: expected enum ImPlatform"));
}

std::string_view phase_name(ImConnectionPhase phase) {
  switch (phase) {
    case ImConnectionPhase::Disconnected: return "disconnected";
    case ImConnectionPhase::WaitingForQr: return "waiting_for_qr";
    case ImConnectionPhase::Authorizing: return "authorizing";
    case ImConnectionPhase::Connecting: return "connecting";
    case ImConnectionPhase::NeedsAuthorization: return "needs_authorization";
    case ImConnectionPhase::Connected: return "connected";
    case ImConnectionPhase::NeedsReconnect: return "needs_reconnect";
    case ImConnectionPhase::Failed: return "failed";
  }
  return "disconnected";
}

// The JSON holds just the members listed here. Leaving out qr_image_path is what keeps it out of
// the answer; a new member of a struct needs adding to its list to appear.
BOOST_DESCRIBE_STRUCT(ImConnectionStatus, (), (platform, phase, qr_image_data_url, error_code, updated_at))
BOOST_DESCRIBE_STRUCT(ImAccountSummary, (),
                      (id, platform, provider, display_name_masked, status, configured, last_error_code,
                       last_connected_at, config))
BOOST_DESCRIBE_STRUCT(ImProcessStatus, (), (id, platform, model_alias))
BOOST_DESCRIBE_STRUCT(ImRuntimeStatus, (),
                      (install_status, process_status, local_only, upstream_commit, runtime_version, base_url,
                       last_error_code, active_processes))
BOOST_DESCRIBE_STRUCT(ImStorageConsent, (), (raw_message_storage_enabled, retention_days))
BOOST_DESCRIBE_STRUCT(ImSetAllowFromRequest, (), (platform, user_id))
BOOST_DESCRIBE_STRUCT(ImMigrationReceipt, (),
                      (id, source, account_count, thread_count, message_event_count, outbox_count, requires_rebind,
                       created_at))

void to_json(ordered_json& j, ImPlatform platform) { j = stored_name(platform); }
// nlohmann finds these two overloads by argument-dependent lookup, so they must stay in the
// namespace of the enums.
void to_json(ordered_json& j, ImConnectionPhase phase) { j = phase_name(phase); }

ordered_json to_json(const ImConnectionStatus& status) { return util::record_json(status); }
ordered_json to_json(const ImAccountSummary& account) { return util::record_json(account); }
ordered_json to_json(const ImProcessStatus& process) { return util::record_json(process); }
ordered_json to_json(const ImRuntimeStatus& status) { return util::record_json(status); }
ordered_json to_json(const ImStorageConsent& consent) { return util::record_json(consent); }
ordered_json to_json(const ImMigrationReceipt& receipt) { return util::record_json(receipt); }

namespace {

// Gives the connect request a record shape, so that the shared reader can check it;
// read_connect_request() then unwraps the one member.
struct ConnectRequest {
  ImPlatform platform = ImPlatform::WeChat;
};
BOOST_DESCRIBE_STRUCT(ConnectRequest, (), (platform))

// The requests' readers answer a value that is not an object with this text.
template <typename R>
Result<R> read_request(const json& value) {
  return util::read_record<R>(value, {.expected = "struct", .not_an_object = "invalid type: expected struct"});
}

}  // namespace

// On failure `out` keeps the value it had.
Result<void> read_json(const json& value, ImPlatform& out) {
  auto platform = read_platform(value);
  if (!platform) return fail(platform.error());
  out = *platform;
  return {};
}

Result<ImStorageConsent> read_storage_consent(const json& value) { return read_request<ImStorageConsent>(value); }

Result<ImPlatform> read_connect_request(const json& value) {
  auto request = read_request<ConnectRequest>(value);
  if (!request) return fail(request.error());
  return request->platform;
}

Result<ImSetAllowFromRequest> read_set_allow_from_request(const json& value) {
  return read_request<ImSetAllowFromRequest>(value);
}

}  // namespace orvane::im_runtime::types
