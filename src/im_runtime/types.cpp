#include "im_runtime/types.hpp"

#include "util/json_record.hpp"

namespace orvane::im_runtime::types {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr util::EnumName<ImPlatform> kPlatforms[] = {
    {"wechat", ImPlatform::WeChat},
    {"lark", ImPlatform::Lark},
    {"telegram", ImPlatform::Telegram},
    {"whatsapp", ImPlatform::WhatsApp},
};

OrvaneError missing_field(std::string_view name) {
  return OrvaneError::serialization("missing field `" + std::string(name) + "`");
}

Result<const json*> required_field(const json& value, std::string_view name) {
  if (!value.is_object()) return fail(OrvaneError::serialization("invalid type: expected struct"));
  auto it = value.find(name);
  if (it == value.end()) return fail(missing_field(name));
  return &*it;
}

}  // namespace

std::string_view stored_name(ImPlatform platform) {
  switch (platform) {
    case ImPlatform::WeChat: return "wechat";
    case ImPlatform::Lark: return "lark";
    case ImPlatform::Telegram: return "telegram";
    case ImPlatform::WhatsApp: return "whatsapp";
  }
  return "wechat";
}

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

BOOST_DESCRIBE_STRUCT(ImConnectionStatus, (), (platform, phase, qr_image_data_url, error_code, updated_at))
BOOST_DESCRIBE_STRUCT(ImAccountSummary, (),
                      (id, platform, provider, display_name_masked, status, configured, last_error_code,
                       last_connected_at, config))
BOOST_DESCRIBE_STRUCT(ImProcessStatus, (), (id, platform, model_alias))
BOOST_DESCRIBE_STRUCT(ImRuntimeStatus, (),
                      (install_status, process_status, local_only, upstream_commit, runtime_version, base_url,
                       last_error_code, active_processes))
BOOST_DESCRIBE_STRUCT(ImStorageConsent, (), (raw_message_storage_enabled, retention_days))
BOOST_DESCRIBE_STRUCT(ImMigrationReceipt, (),
                      (id, source, account_count, thread_count, message_event_count, outbox_count, requires_rebind,
                       created_at))

void to_json(ordered_json& j, ImPlatform platform) { j = stored_name(platform); }
void to_json(ordered_json& j, ImConnectionPhase phase) { j = phase_name(phase); }

ordered_json to_json(const ImConnectionStatus& status) { return util::record_json(status); }
ordered_json to_json(const ImAccountSummary& account) { return util::record_json(account); }
ordered_json to_json(const ImProcessStatus& process) { return util::record_json(process); }
ordered_json to_json(const ImRuntimeStatus& status) { return util::record_json(status); }
ordered_json to_json(const ImStorageConsent& consent) { return util::record_json(consent); }
ordered_json to_json(const ImMigrationReceipt& receipt) { return util::record_json(receipt); }

Result<ImStorageConsent> read_storage_consent(const json& value) {
  auto enabled = required_field(value, "rawMessageStorageEnabled");
  if (!enabled) return fail(enabled.error());
  ImStorageConsent consent;
  if (auto read = util::read_into(**enabled, consent.raw_message_storage_enabled); !read) return fail(read.error());
  if (auto it = value.find("retentionDays"); it != value.end() && !it->is_null()) {
    std::int64_t days = 0;
    if (auto read = util::read_into(*it, days); !read) return fail(read.error());
    consent.retention_days = days;
  }
  return consent;
}

Result<ImPlatform> read_connect_request(const json& value) {
  auto platform = required_field(value, "platform");
  if (!platform) return fail(platform.error());
  return read_platform(**platform);
}

Result<ImSetAllowFromRequest> read_set_allow_from_request(const json& value) {
  auto platform = read_connect_request(value);
  if (!platform) return fail(platform.error());
  auto user = required_field(value, "userId");
  if (!user) return fail(user.error());
  ImSetAllowFromRequest request;
  request.platform = *platform;
  if (auto read = util::read_into(**user, request.user_id); !read) return fail(read.error());
  return request;
}

}  // namespace orvane::im_runtime::types
