#include "chat/title.hpp"

#include "chat/text.hpp"
#include "util/utf8.hpp"

namespace orvane::chat {

namespace {

// C0 controls but tab, DEL and the C1 controls.
bool has_control_character(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 0;
    char32_t cp = decode_first(text.substr(pos), length);
    pos += length == 0 ? 1 : length;
    if ((cp < 0x20 && cp != U'\t') || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> checked_title(std::string_view title) {
  auto trimmed = trim(title);
  if (trimmed.empty()) return fail(OrvaneError::validation("会话名称不能为空"));
  // Counting stops early, so a huge title costs no more than a long one.
  if (count_scalars(util::utf8_prefix(trimmed, kTitleMaxChars + 1)) > kTitleMaxChars)
    return fail(OrvaneError::validation("会话名称不能超过 80 个字符"));
  if (has_control_character(trimmed)) return fail(OrvaneError::validation("会话名称不能包含控制字符"));
  return std::string(trimmed);
}

}  // namespace orvane::chat
