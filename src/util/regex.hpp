// A compiled PCRE2 pattern (UTF-8 with Unicode classes). Patterns are compiled
// once and shared read-only by any number of threads; JIT is used when the
// library offers it. Every match runs under a match limit so that no outside
// text can make a scan run away; a scan stopped by the limit is reported, never
// mistaken for "no match". Invalid UTF-8 in a subject never matches but does not
// stop the scan. "$" matches only at the very end of the subject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contracts/error.hpp"

struct pcre2_real_code_8;
struct pcre2_real_match_context_8;

namespace orvane::util {

class Regex {
 public:
  static constexpr std::uint32_t kDefaultMatchLimit = 1'000'000;

  struct Options {
    std::uint32_t match_limit = kDefaultMatchLimit;
    // Allows find_starting_by on this pattern.
    bool bounded_starts = false;
  };

  // Byte ranges of the groups of one match; group 0 is the whole match.
  struct Match {
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
    std::size_t begin() const { return groups[0]->first; }
    std::size_t end() const { return groups[0]->second; }
    std::optional<std::string_view> group(std::string_view subject, std::size_t index) const;
  };

  // A replacement text compiled against one pattern: "$" followed by the longest
  // run of letters, digits and "_" names a group (by number when all digits);
  // an unknown or unmatched group gives nothing; every other character, "$"
  // without a name and backslashes included, is copied unchanged.
  class Replacement {
   public:
    std::size_t literal_size() const { return literal_size_; }

   private:
    friend class Regex;
    struct Piece {
      std::string literal;
      std::optional<std::size_t> group;
    };
    std::vector<Piece> pieces_;
    std::size_t literal_size_ = 0;
  };

  struct Replaced {
    std::string text;
    // False when the scan stopped early (match limit or another matcher error);
    // text then holds the output for the part scanned so far, the rest dropped.
    bool complete = true;
  };

  static Result<Regex> compile(std::string_view pattern) { return compile(pattern, Options{}); }
  static Result<Regex> compile(std::string_view pattern, Options options);

  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  ~Regex() = default;

  // The leftmost match at or after the byte offset, or none; an error when the
  // matcher gave up.
  Result<std::optional<Match>> find(std::string_view subject, std::size_t offset = 0) const;

  // The leftmost match starting in [offset, last_start]; the pattern must have
  // been compiled with bounded_starts. A match may end after last_start.
  Result<std::optional<Match>> find_starting_by(std::string_view subject, std::size_t offset,
                                                std::size_t last_start) const;

  Replacement replacement(std::string_view text) const;
  // Appends the replacement's text for one match of this pattern in the subject.
  void append_replacement(std::string& out, std::string_view subject, const Match& match,
                          const Replacement& replacement) const;

  // Replaces every non-overlapping match, left to right.
  Replaced replace_all(std::string_view subject, const Replacement& replacement) const;

  std::size_t group_count() const { return group_count_; }
  std::optional<std::size_t> group_index(std::string_view name) const;

 private:
  struct CodeDeleter {
    void operator()(pcre2_real_code_8* code) const;
  };
  struct ContextDeleter {
    void operator()(pcre2_real_match_context_8* context) const;
  };

  Regex() = default;
  // Runs one match into the thread's match data; returns the PCRE2 result code.
  int run(std::string_view subject, std::size_t offset, const std::size_t** ovector) const;
  Result<std::optional<Match>> match_result(int rc, const std::size_t* ovector) const;

  std::unique_ptr<pcre2_real_code_8, CodeDeleter> code_;
  std::unique_ptr<pcre2_real_match_context_8, ContextDeleter> context_;
  std::size_t group_count_ = 0;
  std::uint32_t match_limit_ = kDefaultMatchLimit;
};

}  // namespace orvane::util
