// The IM runtime's records: what its commands answer to the social platforms
// page and the requests it sends. JSON fields are camelCase and always
// present (nulls included); table columns stay snake_case.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"

namespace orvane::im_runtime::types {

enum class ImPlatform { WeChat, Lark, Telegram, WhatsApp };

// "wechat", "lark", "telegram", "whatsapp": the JSON, table and file name.
std::string_view stored_name(ImPlatform platform);
// "weixin", "feishu", "telegram", "whatsapp": the connector's platform type.
std::string_view connector_name(ImPlatform platform);
// A command argument: one of the four texts exactly, or an object with one of
// them as its single key and null as its value.
Result<ImPlatform> read_platform(const nlohmann::json& value);
// The same for a member of a record the one record reader reads.
Result<void> read_json(const nlohmann::json& value, ImPlatform& out);

enum class ImConnectionPhase {
  Disconnected,
  WaitingForQr,
  Authorizing,
  Connecting,
  NeedsAuthorization,
  Connected,
  NeedsReconnect,
  Failed,
};

std::string_view phase_name(ImConnectionPhase phase);

struct ImConnectionStatus {
  ImPlatform platform = ImPlatform::WeChat;
  ImConnectionPhase phase = ImConnectionPhase::Disconnected;
  std::optional<std::string> qr_image_data_url;
  std::optional<std::string> error_code;
  std::string updated_at;
  // Where the setup writes its QR image; memory only, never in the JSON.
  std::optional<std::string> qr_image_path;
};

struct ImAccountSummary {
  std::string id;
  ImPlatform platform = ImPlatform::WeChat;
  std::string provider;
  std::optional<std::string> display_name_masked;
  std::string status;
  bool configured = false;
  std::optional<std::string> last_error_code;
  std::optional<std::string> last_connected_at;
  nlohmann::json config = nlohmann::json::object();
};

struct ImProcessStatus {
  std::string id;
  ImPlatform platform = ImPlatform::WeChat;
  std::string model_alias;
};

struct ImRuntimeStatus {
  std::string install_status;
  std::string process_status;
  bool local_only = true;
  std::string upstream_commit;
  std::string runtime_version;
  std::optional<std::string> base_url;
  std::optional<std::string> last_error_code;
  std::vector<ImProcessStatus> active_processes;
};

struct ImStorageConsent {
  bool raw_message_storage_enabled = false;
  std::optional<std::int64_t> retention_days;
};

struct ImMigrationReceipt {
  std::string id;
  std::string source;
  std::int64_t account_count = 0;
  std::int64_t thread_count = 0;
  std::int64_t message_event_count = 0;
  std::int64_t outbox_count = 0;
  bool requires_rebind = true;
  std::string created_at;
};

nlohmann::ordered_json to_json(const ImConnectionStatus& status);
nlohmann::ordered_json to_json(const ImAccountSummary& account);
nlohmann::ordered_json to_json(const ImProcessStatus& process);
nlohmann::ordered_json to_json(const ImRuntimeStatus& status);
nlohmann::ordered_json to_json(const ImStorageConsent& consent);
nlohmann::ordered_json to_json(const ImMigrationReceipt& receipt);

// "consent": `rawMessageStorageEnabled` required, `retentionDays` a whole
// number or null/absent.
Result<ImStorageConsent> read_storage_consent(const nlohmann::json& value);
// "request" of connect: {"platform"}; of set allow-from: {"platform", "userId"}.
Result<ImPlatform> read_connect_request(const nlohmann::json& value);
struct ImSetAllowFromRequest {
  ImPlatform platform = ImPlatform::WeChat;
  std::string user_id;
};
Result<ImSetAllowFromRequest> read_set_allow_from_request(const nlohmann::json& value);

}  // namespace orvane::im_runtime::types
