#include "im_runtime/types.hpp"

#include "util/json_reader.hpp"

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

ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? ordered_json(*text) : ordered_json(nullptr);
}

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

ordered_json to_json(const ImConnectionStatus& status) {
  ordered_json out = ordered_json::object();
  out["platform"] = stored_name(status.platform);
  out["phase"] = phase_name(status.phase);
  out["qrImageDataUrl"] = optional_text(status.qr_image_data_url);
  out["errorCode"] = optional_text(status.error_code);
  out["updatedAt"] = status.updated_at;
  return out;
}

ordered_json to_json(const ImAccountSummary& account) {
  ordered_json out = ordered_json::object();
  out["id"] = account.id;
  out["platform"] = stored_name(account.platform);
  out["provider"] = account.provider;
  out["displayNameMasked"] = optional_text(account.display_name_masked);
  out["status"] = account.status;
  out["configured"] = account.configured;
  out["lastErrorCode"] = optional_text(account.last_error_code);
  out["lastConnectedAt"] = optional_text(account.last_connected_at);
  out["config"] = ordered_json::parse(account.config.dump());
  return out;
}

ordered_json to_json(const ImProcessStatus& process) {
  ordered_json out = ordered_json::object();
  out["id"] = process.id;
  out["platform"] = stored_name(process.platform);
  out["modelAlias"] = process.model_alias;
  return out;
}

ordered_json to_json(const ImRuntimeStatus& status) {
  ordered_json out = ordered_json::object();
  out["installStatus"] = status.install_status;
  out["processStatus"] = status.process_status;
  out["localOnly"] = status.local_only;
  out["upstreamCommit"] = status.upstream_commit;
  out["runtimeVersion"] = status.runtime_version;
  out["baseUrl"] = optional_text(status.base_url);
  out["lastErrorCode"] = optional_text(status.last_error_code);
  ordered_json processes = ordered_json::array();
  for (const auto& process : status.active_processes) processes.push_back(to_json(process));
  out["activeProcesses"] = std::move(processes);
  return out;
}

ordered_json to_json(const ImStorageConsent& consent) {
  ordered_json out = ordered_json::object();
  out["rawMessageStorageEnabled"] = consent.raw_message_storage_enabled;
  out["retentionDays"] = consent.retention_days ? ordered_json(*consent.retention_days) : ordered_json(nullptr);
  return out;
}

ordered_json to_json(const ImMigrationReceipt& receipt) {
  ordered_json out = ordered_json::object();
  out["id"] = receipt.id;
  out["source"] = receipt.source;
  out["accountCount"] = receipt.account_count;
  out["threadCount"] = receipt.thread_count;
  out["messageEventCount"] = receipt.message_event_count;
  out["outboxCount"] = receipt.outbox_count;
  out["requiresRebind"] = receipt.requires_rebind;
  out["createdAt"] = receipt.created_at;
  return out;
}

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
