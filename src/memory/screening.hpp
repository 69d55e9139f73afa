// Screening of every text before it becomes a memory entry: refuses empty or
// over-long texts, prompt injection and characters that change how text is
// displayed, and replaces credentials and personal data by fixed
// placeholders. What it returns is what gets stored. The seven patterns are
// compiled once per process and shared read-only; a scan that stops on the
// match limit refuses the text rather than storing it unscreened.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "contracts/error.hpp"
#include "memory/records.hpp"

namespace orvane::memory {

inline constexpr std::size_t kMaxContentChars = 10000;

struct MemoryScanResult {
  std::string content;
  std::string status;                // "clean" or "redacted"
  std::vector<std::string> reasons;  // rule labels, each once, in rule order
};

// Invalid input "记忆正文为空或超过 10000 字符", or security violation
// "记忆包含提示注入或 Unicode 混淆内容".
Result<MemoryScanResult> scan_and_redact(std::string_view text);

// The text an update of `entry` stores: `content` screened, or, when absent,
// the entry's own text with its scan status and reasons.
Result<MemoryScanResult> updated_text(const MemoryEntry& entry, const std::optional<std::string>& content);

}  // namespace orvane::memory
