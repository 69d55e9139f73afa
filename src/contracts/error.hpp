// The one error type of the back end. Every fallible operation returns
// std::expected<T, OrvaneError>; runtimes with their own coded errors convert
// into it at their edge. Display texts and categories are part of the contract
// with the page and the diagnostics log.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace orvane::contracts::error {

// Error of the SQLite driver: primary/extended result code and its message.
struct StorageError {
  int code = 0;
  std::string message;
};

// Error of the JSON reader or writer, with its own text.
struct SerializationError {
  std::string message;
};

// Operating-system I/O error; keeps the error code so callers can ask its kind.
struct IoError {
  std::error_code code;
  std::string context;  // optional detail appended to the OS text
};

class OrvaneError {
 public:
  enum class Kind : std::uint8_t {
    Storage, Serialization, NodeExecution, RuleEngine, LlmGateway, CloudApi,
    AuthSessionExpired, RuntimeUnavailable, RuntimeDownload, RuntimeIntegrity,
    AgentAlreadyRunning, AgentStartFailed, Adapter, Config, WriteActorClosed,
    Io, InvalidInput, Validation, Timeout, SecurityViolation, Internal, Other,
  };

  static OrvaneError storage(int code, std::string message);
  static OrvaneError serialization(std::string message);
  static OrvaneError node_execution(std::string node_id, std::string message);
  static OrvaneError rule_engine(std::string text) { return {Kind::RuleEngine, std::move(text)}; }
  static OrvaneError llm_gateway(std::string text) { return {Kind::LlmGateway, std::move(text)}; }
  static OrvaneError cloud_api(std::string text) { return {Kind::CloudApi, std::move(text)}; }
  static OrvaneError auth_session_expired() { return {Kind::AuthSessionExpired, {}}; }
  static OrvaneError runtime_unavailable(std::string text) { return {Kind::RuntimeUnavailable, std::move(text)}; }
  static OrvaneError runtime_download(std::string text) { return {Kind::RuntimeDownload, std::move(text)}; }
  static OrvaneError runtime_integrity(std::string text) { return {Kind::RuntimeIntegrity, std::move(text)}; }
  static OrvaneError agent_already_running() { return {Kind::AgentAlreadyRunning, {}}; }
  static OrvaneError agent_start_failed() { return {Kind::AgentStartFailed, {}}; }
  static OrvaneError adapter(std::string text) { return {Kind::Adapter, std::move(text)}; }
  static OrvaneError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static OrvaneError write_actor_closed() { return {Kind::WriteActorClosed, {}}; }
  static OrvaneError io(std::error_code code, std::string context = {});
  static OrvaneError invalid_input(std::string text) { return {Kind::InvalidInput, std::move(text)}; }
  static OrvaneError validation(std::string text) { return {Kind::Validation, std::move(text)}; }
  static OrvaneError timeout(std::string text) { return {Kind::Timeout, std::move(text)}; }
  static OrvaneError security_violation(std::string text) { return {Kind::SecurityViolation, std::move(text)}; }
  static OrvaneError internal(std::string text) { return {Kind::Internal, std::move(text)}; }
  static OrvaneError other(std::string text) { return {Kind::Other, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The detail text of the one-text variants (empty for the others).
  const std::string& detail() const { return text_; }
  const std::string& node_id() const { return node_id_; }
  // Wrapped values of the three library variants.
  int storage_code() const { return storage_code_; }
  const std::error_code& io_code() const { return io_code_; }

  // The display text: the variant's Chinese prefix followed by the detail.
  std::string display() const;
  // Stable camelCase word naming the variant; static text, no allocation.
  std::string_view diagnostic_category() const;
  // Variant name with its payload, as attached to log events.
  std::string debug() const;

 private:
  OrvaneError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string node_id_;
  int storage_code_ = 0;
  std::error_code io_code_;
};

template <typename T>
using Result = std::expected<T, OrvaneError>;

inline std::unexpected<OrvaneError> fail(OrvaneError e) { return std::unexpected(std::move(e)); }

}  // namespace orvane::contracts::error

namespace orvane {
using contracts::error::OrvaneError;
using contracts::error::Result;
using contracts::error::fail;
}  // namespace orvane
