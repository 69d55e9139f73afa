/*
 * Wraps PCRE2 compilation, searching and replacement. compile builds the code and a match context
 * that are only read afterwards, while the memory a match writes to is thread-local, which lets
 * const methods run on several threads at once. run and find_starting_by leave their result in the
 * thread's match block, and match_result copies it into a Match before another search overwrites
 * it. replacement parses a template into pieces once; replace_all and append_replacement then join
 * those pieces with ranges of the subject.
 */
#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <fmt/format.h>

namespace orvane::util {

namespace {

// One match-data block per thread, grown to the largest group count seen, so a
// scan allocates nothing per match.
struct ThreadMatchData {
  pcre2_match_data* data = nullptr;
  std::uint32_t pairs = 0;
  ~ThreadMatchData() { pcre2_match_data_free(data); }

  // Growing frees the old block, so an ovector pointer from an earlier call on this thread is dead
  // afterwards. A failed allocation leaves pairs at 0, so the next call tries again.
  pcre2_match_data* get(std::uint32_t needed) {
    if (pairs < needed) {
      pcre2_match_data_free(data);
      data = pcre2_match_data_create(needed, nullptr);
      pairs = data ? needed : 0;
    }
    return data;
  }
};

thread_local ThreadMatchData t_match_data;

struct ThreadMatchContext {
  pcre2_match_context* context = pcre2_match_context_create(nullptr);
  ~ThreadMatchContext() { pcre2_match_context_free(context); }
  pcre2_match_context* get() const { return context; }
};

// One context serves each Regex used on the thread, so both limits must be set before every match,
// or those of the previous pattern would apply.
thread_local ThreadMatchContext t_bounded_context;

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return fmt::format("PCRE2 error {}", code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Looks only at the lead byte: 0xC3 shifted right by 5 is 6, so "é" counts as 2 bytes. A stray
// continuation byte counts as 1, and a sequence cut off by the end of s is clamped to what is
// left. at must be below s.size().
std::size_t utf8_char_length(std::string_view s, std::size_t at) {
  auto lead = static_cast<unsigned char>(s[at]);
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  return std::min(len, s.size() - at);
}

}  // namespace

void Regex::CodeDeleter::operator()(pcre2_real_code_8* code) const { pcre2_code_free(code); }
void Regex::ContextDeleter::operator()(pcre2_real_match_context_8* context) const {
  pcre2_match_context_free(context);
}

// The result is a view into subject, which must be the text the match was found in and must
// outlive the result.
std::optional<std::string_view> Regex::Match::group(std::string_view subject, std::size_t index) const {
  if (index >= groups.size() || !groups[index]) return std::nullopt;
  return subject.substr(groups[index]->first, groups[index]->second - groups[index]->first);
}

Result<Regex> Regex::compile(std::string_view pattern, Options options) {
  int error_code = 0;
  PCRE2_SIZE error_offset = 0;
  const std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY |
                              (options.bounded_starts ? PCRE2_USE_OFFSET_LIMIT : 0);
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &error_code,
                                   &error_offset, nullptr);
  if (code == nullptr) {
    return fail(OrvaneError::internal(
        fmt::format("正则表达式无效 (offset {}): {}", error_offset, pcre2_message(error_code))));
  }
  Regex regex;
  // Ownership passes to regex at once, so the early return below frees the code as well.
  regex.code_.reset(code);
  // Without JIT the interpreter runs the same pattern; only slower.
  (void)pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  regex.context_.reset(pcre2_match_context_create(nullptr));
  if (!regex.context_) return fail(OrvaneError::internal("正则匹配上下文创建失败"));
  pcre2_set_match_limit(regex.context_.get(), options.match_limit);
  regex.match_limit_ = options.match_limit;
  std::uint32_t captures = 0;
  pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &captures);
  regex.group_count_ = captures;
  return regex;
}

std::optional<std::size_t> Regex::group_index(std::string_view name) const {
  // PCRE2 wants a null-terminated name, which a string_view does not promise.
  std::string key(name);
  int n = pcre2_substring_number_from_name(code_.get(), reinterpret_cast<PCRE2_SPTR>(key.c_str()));
  if (n < 0) return std::nullopt;
  return static_cast<std::size_t>(n);
}

int Regex::run(std::string_view subject, std::size_t offset, const std::size_t** ovector) const {
  pcre2_match_data* data = t_match_data.get(static_cast<std::uint32_t>(group_count_ + 1));
  if (data == nullptr) return PCRE2_ERROR_NOMEMORY;
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, data,
                       context_.get());
  *ovector = pcre2_get_ovector_pointer(data);
  return rc;
}

Result<std::optional<Regex::Match>> Regex::find(std::string_view subject, std::size_t offset) const {
  // An offset equal to the size is still searched, since a pattern such as "$" can match empty
  // there.
  if (offset > subject.size()) return std::optional<Match>{};
  const std::size_t* ov = nullptr;
  int rc = run(subject, offset, &ov);
  return match_result(rc, ov);
}

Result<std::optional<Regex::Match>> Regex::find_starting_by(std::string_view subject, std::size_t offset,
                                                            std::size_t last_start) const {
  if (offset > subject.size() || offset > last_start) return std::optional<Match>{};
  pcre2_match_data* data = t_match_data.get(static_cast<std::uint32_t>(group_count_ + 1));
  if (data == nullptr || t_bounded_context.get() == nullptr) {
    return fail(OrvaneError::internal(pcre2_message(PCRE2_ERROR_NOMEMORY)));
  }
  // The shared context stays read-only: the per-call limits live in the thread's own.
  pcre2_set_match_limit(t_bounded_context.get(), match_limit_);
  // The limit is inclusive. On a pattern compiled without bounded_starts, setting it makes
  // pcre2_match return an error, which match_result passes on.
  pcre2_set_offset_limit(t_bounded_context.get(), last_start);
  int rc = pcre2_match(code_.get(), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), offset, 0, data,
                       t_bounded_context.get());
  return match_result(rc, pcre2_get_ovector_pointer(data));
}

Result<std::optional<Regex::Match>> Regex::match_result(int rc, const std::size_t* ov) const {
  if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>{};
  if (rc < 0) return fail(OrvaneError::internal(pcre2_message(rc)));
  Match match;
  match.groups.resize(group_count_ + 1);
  // rc is one more than the highest group that took part. For (a)|(b), "a" gives rc 2 and group 2
  // is not visited; "b" gives rc 3 with group 1 marked PCRE2_UNSET. Both end as nullopt.
  for (std::size_t i = 0; i < static_cast<std::size_t>(rc) && i <= group_count_; ++i) {
    if (ov[2 * i] != PCRE2_UNSET) match.groups[i] = std::pair{ov[2 * i], ov[2 * i + 1]};
  }
  return match;
}

// With one group in the pattern, "a$1-$" becomes the literal "a", group 1 and the literal "-$",
// and literal_size_ is 3.
Regex::Replacement Regex::replacement(std::string_view text) const {
  Replacement out;
  std::string literal;
  auto flush = [&] {
    if (literal.empty()) return;
    out.literal_size_ += literal.size();
    out.pieces_.push_back({std::move(literal), std::nullopt});
    literal.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      literal.push_back(text[i++]);
      continue;
    }
    std::size_t j = i + 1;
    while (j < text.size() && is_name_char(text[j])) ++j;
    std::string_view name = text.substr(i + 1, j - i - 1);
    if (name.empty()) {
      literal.push_back('$');
      ++i;
      continue;
    }
    flush();
    std::optional<std::size_t> group;
    // One non-digit makes the whole run a name: "$1a" looks up "1a", not group 1. The cap of nine
    // digits below keeps std::stoul in range; longer numbers leave group empty.
    if (name.find_first_not_of("0123456789") != std::string_view::npos) {
      group = group_index(name);
    } else if (name.size() <= 9 && std::stoul(std::string(name)) <= group_count_) {
      group = std::stoul(std::string(name));
    }
    // An unknown group still takes its name out of the text: it expands to nothing.
    if (group) out.pieces_.push_back({{}, group});
    i = j;
  }
  flush();
  return out;
}

void Regex::append_replacement(std::string& out, std::string_view subject, const Match& match,
                               const Replacement& replacement) const {
  for (const auto& piece : replacement.pieces_) {
    if (!piece.group) {
      out += piece.literal;
    } else if (*piece.group < match.groups.size() && match.groups[*piece.group]) {
      const auto [begin, end] = *match.groups[*piece.group];
      out.append(subject, begin, end - begin);
    }
  }
}

// Replacing a* with "X" in "ab" gives "XXbX": "a" becomes "X", the empty match at 1 adds an "X"
// before "b" is copied, and the empty match at 2 adds the last.
Regex::Replaced Regex::replace_all(std::string_view subject, const Replacement& replacement) const {
  Replaced result;
  std::string& out = result.text;
  std::size_t copied = 0;  // subject bytes before this point are already in out
  std::size_t offset = 0;
  while (offset <= subject.size()) {
    const std::size_t* ov = nullptr;
    int rc = run(subject, offset, &ov);
    if (rc == PCRE2_ERROR_NOMATCH) break;
    if (rc < 0) {
      result.complete = false;
      return result;
    }
    if (out.empty()) out.reserve(subject.size() + replacement.literal_size());
    // ov points into the thread's match block, so it must be read before the next run.
    const std::size_t begin = ov[0], end = ov[1];
    out.append(subject, copied, begin - copied);
    for (const auto& piece : replacement.pieces_) {
      if (!piece.group) {
        out += piece.literal;
      } else if (std::size_t g = *piece.group; g < static_cast<std::size_t>(rc) && ov[2 * g] != PCRE2_UNSET) {
        out.append(subject, ov[2 * g], ov[2 * g + 1] - ov[2 * g]);
      }
    }
    copied = end;
    offset = end;
    if (end == begin) {
      // An empty match: step over one character so the scan moves on.
      if (end >= subject.size()) break;
      std::size_t len = utf8_char_length(subject, end);
      out.append(subject, end, len);
      copied = offset = end + len;
    }
  }
  out.append(subject, copied, std::string_view::npos);
  return result;
}

}  // namespace orvane::util
