// The chat history search of one scope, read-only on the read pool. A query
// without Chinese, Japanese or Korean characters is handed unchanged to
// chat_messages_fts ("unicode61", where a run of such characters is one
// token). A query with them is parsed into its terms and operators (AND, OR,
// NOT, parentheses, quotes) and run as an SQL condition built from fixed
// pieces: Latin terms match chat_messages_fts, CJK terms of three or more
// characters the "trigram" index chat_messages_trigram, shorter ones (which
// that index cannot answer) LIKE on the message text. Every query text is a
// bound parameter, never part of the SQL.
#include <fmt/format.h>

#include <algorithm>

#include "auth/unicode_text.hpp"
#include "memory/core.hpp"

namespace orvane::memory {

namespace {

using nlohmann::json;

// Bytes, not characters, measured after trimming: at three bytes each, 166 common Chinese
// characters fit.
constexpr std::size_t kMaxQueryBytes = 500;

// Ends in an open comma, so each query must append its own expression named `score`. The aliases
// matter because the row mapper finds columns by name.
constexpr std::string_view kColumns =
    "SELECT s.id AS session_id, s.title AS session_title, m.id AS message_id, m.role AS role,\n"
    "       m.content AS content, m.created_at AS created_at, s.project_id AS project_id,\n"
    "       COALESCE(s.adapter_kind, 'desktop') AS surface, ";
// Takes four parameters in the order scope_params gives them: account, profile, then the project
// twice. A NULL project makes the last bracket true, which lifts the project filter; a session
// without an owner counts as '__local__'.
constexpr std::string_view kScope =
    "COALESCE(s.owner_user_id, '__local__') = ? AND s.memory_profile_id = ? AND (? IS NULL OR s.project_id = ?)";

constexpr std::string_view kAnchorSql = "SELECT session_id, created_at FROM chat_messages WHERE id=?";

// --- query parsing ------------------------------------------------------------

bool is_cjk(char32_t c) {
  // Covers letters and ideographs, including Hangul, kana and half-width katakana, but not CJK
  // punctuation. A full-width comma (U+FF0C) or an ideographic full stop (U+3002) in an otherwise
  // Latin query therefore leaves it on the unicode61 path.
  return (c >= 0x1100 && c <= 0x11FF) || (c >= 0x2E80 && c <= 0x2FDF) || (c >= 0x3040 && c <= 0x30FF) ||
         (c >= 0x3130 && c <= 0x318F) || (c >= 0x31F0 && c <= 0x31FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFF66 && c <= 0xFF9F) || (c >= 0x20000 && c <= 0x3FFFF);
}

// Decodes UTF-8 by hand, taking the length from the lead byte without validating it. The bytes E4
// B8 AD give 4, then 0x138, then 0x4E2D, which is_cjk accepts. A sequence cut off at the end of
// the text is decoded from the bytes there are, and each round advances by at least one byte.
bool has_cjk(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (is_cjk(c)) return true;
    i += len;
  }
  return false;
}

struct Token {
  enum Kind { Term, And, Or, Not, Open, Close } kind = Term;
  std::string raw;      // as written, for the unicode61 index
  std::string literal;  // the text a CJK term stands for
};

// Splits the query into brackets, quoted strings and bare words. A quote or bracket also ends a
// bare word, so 三体"小说" yields two terms with no operator between them, which the parser joins with
// AND. An unclosed quote fails here, before any SQL is built.
Result<std::vector<Token>> tokenize(std::string_view q) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < q.size()) {
    if (std::size_t ws = auth::white_space_at(q, i)) {
      i += ws;
      continue;
    }
    if (q[i] == '(' || q[i] == ')') {
      out.push_back({q[i] == '(' ? Token::Open : Token::Close, std::string(1, q[i]), {}});
      ++i;
      continue;
    }
    Token t;
    // Inside quotes a doubled quote stands for one: "a""b" has the literal a"b. Quoted text stays
    // a Term even when it reads AND, OR or NOT. A star right after the closing quote goes into
    // `raw` only.
    if (q[i] == '"') {
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= q.size()) return fail(OrvaneError::invalid_input("FTS5 查询语法错误: unterminated string"));
        if (q[j] != '"') {
          t.literal += q[j];
        } else if (j + 1 < q.size() && q[j + 1] == '"') {
          t.literal += '"';
          ++j;
        } else {
          break;
        }
      }
      ++j;
      if (j < q.size() && q[j] == '*') ++j;
      t.raw.assign(q.substr(i, j - i));
      i = j;
    } else {
      std::size_t j = i;
      while (j < q.size() && !auth::white_space_at(q, j) && q[j] != '(' && q[j] != ')' && q[j] != '"') ++j;
      t.raw.assign(q.substr(i, j - i));
      t.literal = t.raw;
      i = j;
      // Only the upper-case spelling is an operator, as in FTS5; "and" stays a search term.
      if (t.raw == "AND") t.kind = Token::And;
      else if (t.raw == "OR") t.kind = Token::Or;
      else if (t.raw == "NOT") t.kind = Token::Not;
    }
    // The star asks FTS5 for a prefix match. CJK terms are searched as substrings, which already
    // covers that, so the star is dropped from `literal` while `raw` keeps it for the unicode61
    // index.
    if (t.kind == Token::Term && t.literal.ends_with('*')) t.literal.pop_back();
    out.push_back(std::move(t));
  }
  return out;
}

// The condition of a query with CJK terms, as SQL made of fixed pieces and
// the parameters in their order; also the terms that rank the hits.
class ConditionBuilder {
 public:
  explicit ConditionBuilder(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  // Meant to run once, as it appends to the public members; they are usable only after success.
  // Tokens left over after the top expression, such as a stray closing bracket, are a syntax
  // error. The recursion goes one round deeper for each opening bracket, so the caller's byte
  // limit on the query also bounds the stack.
  Result<void> build() {
    if (auto parsed = or_expr(false); !parsed) return parsed;
    if (at_ < tokens_.size()) return syntax_error();
    return {};
  }

  std::string sql;
  std::vector<json> params;
  std::vector<std::string> ranked_trigram;  // phrase queries of the positive long CJK terms
  std::vector<std::string> ranked_latin;    // the positive Latin terms as written

 private:
  Result<void> syntax_error() const {
    const std::string near = at_ < tokens_.size() ? tokens_[at_].raw : "";
    return fail(OrvaneError::invalid_input("FTS5 查询语法错误: fts5: syntax error near \"" + near + "\""));
  }
  // False at the end of the tokens, so the parsing methods need no end check of their own.
  bool next_is(Token::Kind kind) const { return at_ < tokens_.size() && tokens_[at_].kind == kind; }
  bool starts_primary() const { return next_is(Token::Term) || next_is(Token::Open); }

  // OR binds loosest, then AND, then NOT. Each level writes its own brackets, so SQL's precedence
  // cannot regroup the terms: 三体 OR abc becomes (((..)) OR ((..))). `negated` changes only which
  // terms are ranked, not the condition.
  Result<void> or_expr(bool negated) {
    sql += "(";
    if (auto r = and_expr(negated); !r) return r;
    while (next_is(Token::Or)) {
      ++at_;
      sql += " OR ";
      if (auto r = and_expr(negated); !r) return r;
    }
    sql += ")";
    return {};
  }

  Result<void> and_expr(bool negated) {
    sql += "(";
    if (auto r = not_expr(negated); !r) return r;
    // Neighbouring terms without an operator are joined by AND, so 机器 学习 reads as 机器 AND 学习. An
    // AND with nothing usable after it fails in `primary`.
    while (next_is(Token::And) || starts_primary()) {
      if (next_is(Token::And)) ++at_;
      sql += " AND ";
      if (auto r = not_expr(negated); !r) return r;
    }
    sql += ")";
    return {};
  }

  // NOT needs a left side, as in FTS5: a query that starts with NOT fails in the first `primary`.
  // The right side is parsed as negated, and so is everything nested in its brackets, which keeps
  // excluded words from driving the ranking.
  Result<void> not_expr(bool negated) {
    sql += "(";
    if (auto r = primary(negated); !r) return r;
    while (next_is(Token::Not)) {
      ++at_;
      sql += " AND NOT ";
      if (auto r = primary(true); !r) return r;
    }
    sql += ")";
    return {};
  }

  // Each term adds one `?` and one parameter in the same step; this pairing keeps the SQL and
  // `params` in line, however the terms are nested.
  Result<void> primary(bool negated) {
    if (next_is(Token::Open)) {
      ++at_;
      if (auto r = or_expr(negated); !r) return r;
      if (!next_is(Token::Close)) return syntax_error();
      ++at_;
      return {};
    }
    if (!next_is(Token::Term)) return syntax_error();
    const Token& t = tokens_[at_++];
    // Passed as written, so quotes and a prefix star keep their FTS5 meaning, and a malformed term
    // is reported by the database when the query runs.
    if (!has_cjk(t.literal)) {
      sql += "m.id IN (SELECT message_id FROM chat_messages_fts WHERE chat_messages_fts MATCH ?)";
      params.emplace_back(t.raw);
      if (!negated) ranked_latin.push_back(t.raw);
    } else if (auth::scalar_count(t.literal) >= 3) {
      // Quoted as one FTS5 phrase with inner quotes doubled, so no character of the term acts as
      // an operator. Going byte by byte is sound because a quote byte never occurs inside a
      // multi-byte UTF-8 character.
      std::string phrase = "\"";
      for (char c : t.literal) phrase += c == '"' ? std::string("\"\"") : std::string(1, c);
      phrase += "\"";
      sql += "m.id IN (SELECT message_id FROM chat_messages_trigram WHERE chat_messages_trigram MATCH ?)";
      params.emplace_back(phrase);
      if (!negated) ranked_trigram.push_back(std::move(phrase));
    } else {
      // The wildcards and the escape character itself are escaped to match literally: 五% becomes
      // the pattern %五\%%. Short terms enter neither ranking list, as no index is asked about
      // them.
      std::string pattern = "%";
      for (char c : t.literal) {
        if (c == '%' || c == '_' || c == '\\') pattern += '\\';
        pattern += c;
      }
      pattern += "%";
      sql += "m.content LIKE ? ESCAPE '\\'";
      params.emplace_back(std::move(pattern));
    }
    return {};
  }

  std::vector<Token> tokens_;
  std::size_t at_ = 0;
};

struct Query {
  std::string sql;
  std::vector<json> params;
};

std::vector<json> scope_params(const std::string& account, const std::string& profile,
                               const std::optional<std::string>& project) {
  json p = optional_json(project);
  return {account, profile, p, p};
}

void append(std::vector<json>& to, std::vector<json> more) {
  for (auto& v : more) to.push_back(std::move(v));
}

// Parameters follow the placeholders: query, four for the scope, session twice, limit. FTS5's bm25
// gives better matches lower values, so ascending order puts the best first.
Query latin_query(const std::string& query, std::vector<json> scope, const std::optional<std::string>& session,
                  std::int64_t limit) {
  Query q;
  q.sql = fmt::format(
      "{}bm25(chat_messages_fts) AS score\n"
      "  FROM chat_messages_fts\n"
      "  JOIN chat_messages m ON m.id = chat_messages_fts.message_id\n"
      "  JOIN chat_sessions s ON s.id = m.session_id\n"
      " WHERE chat_messages_fts MATCH ? AND {} AND (? IS NULL OR s.id = ?)\n"
      " ORDER BY score ASC\n"
      " LIMIT ?",
      kColumns, kScope);
  q.params.push_back(query);
  append(q.params, std::move(scope));
  q.params.push_back(optional_json(session));
  q.params.push_back(optional_json(session));
  q.params.push_back(limit);
  return q;
}

// With terms an index can rank, the ranked messages (their bm25 summed over
// both indexes) are read first, driven by that short list, and the messages
// found by LIKE alone follow with score 0; the two parts never overlap.
Query cjk_query(ConditionBuilder& c, std::vector<json> scope, const std::optional<std::string>& session,
                std::int64_t limit) {
  // bm25() works only in a query of its own index, so each index ranks in a
  // materialized CTE of its own before the two are summed.
  std::vector<std::string> sources, reads;
  std::vector<json> rank_params;
  // Adds one ranking CTE for each index that has terms, and its parameter in the same step. The
  // name comes from the number of sources so far, so the unicode61 index is rank_0 when there are
  // no trigram terms and rank_1 otherwise.
  auto ranked = [&](std::string_view table, const std::vector<std::string>& terms) {
    if (terms.empty()) return;
    const std::string name = fmt::format("rank_{}", sources.size());
    sources.push_back(fmt::format("{0} AS MATERIALIZED (SELECT message_id, bm25({1}) AS r FROM {1} WHERE {1} MATCH ?)",
                                  name, table));
    reads.push_back(fmt::format("SELECT message_id, r FROM {}", name));
    // OR lets a message score on whichever terms it contains, for example "人工智能" OR "机器学习".
    // Whether it is a hit at all is decided later by the full condition in `where`.
    rank_params.emplace_back(fmt::format("{}", fmt::join(terms, " OR ")));
  };
  ranked("chat_messages_trigram", c.ranked_trigram);
  ranked("chat_messages_fts", c.ranked_latin);

  // Scope, session and the query's condition, with their parameters.
  const std::string where = fmt::format("{} AND (? IS NULL OR s.id = ?)\n   AND {}", kScope, c.sql);
  // Same order as the placeholders in `where`: scope, session twice, then the condition's own.
  // This empties `c.params`, so the builder cannot serve a second query.
  std::vector<json> where_params = std::move(scope);
  where_params.push_back(optional_json(session));
  where_params.push_back(optional_json(session));
  append(where_params, std::move(c.params));

  Query q;
  // Happens when no positive term can be ranked, as for the two-character query 机器. With every
  // score equal, the newest messages come first.
  if (sources.empty()) {
    q.sql = fmt::format(
        "{}0.0 AS score\n"
        "  FROM chat_messages m\n"
        "  JOIN chat_sessions s ON s.id = m.session_id\n"
        " WHERE {}\n"
        " ORDER BY score ASC, created_at DESC\n"
        " LIMIT ?",
        kColumns, where);
    q.params = std::move(where_params);
  } else {
    // bm25 values are negative, so adding them favours messages found in both indexes: -2.0 and
    // -1.5 make -3.5, ahead of a single -2.0, and ranked hits all precede the 0.0 of the second
    // part.
    q.sql = fmt::format(
        "WITH {},\n"
        "     ranked AS MATERIALIZED (SELECT message_id, SUM(r) AS r FROM ({}) GROUP BY message_id)\n"
        "{}ranked.r AS score\n"
        "  FROM ranked\n"
        "  JOIN chat_messages m ON m.id = ranked.message_id\n"
        "  JOIN chat_sessions s ON s.id = m.session_id\n"
        " WHERE {}\n"
        "UNION ALL\n"
        "{}0.0 AS score\n"
        "  FROM chat_messages m\n"
        "  JOIN chat_sessions s ON s.id = m.session_id\n"
        " WHERE {} AND m.id NOT IN (SELECT message_id FROM ranked)\n"
        " ORDER BY score ASC, created_at DESC\n"
        " LIMIT ?",
        fmt::join(sources, ",\n     "), fmt::join(reads, " UNION ALL "), kColumns, where, kColumns, where);
    // The CTEs stand first in the SQL, so their parameters do too. `where` appears in both halves
    // and needs its parameters twice; the first append copies them and only the second may move
    // them.
    q.params = std::move(rank_params);
    append(q.params, where_params);
    append(q.params, std::move(where_params));
  }
  q.params.push_back(limit);
  return q;
}

}  // namespace

// Picks one of four reads. A message id wins and returns the messages around it; otherwise a
// non-blank query searches; otherwise a session id shows that session's two ends; with none of
// these, the sessions themselves are listed. Memory or session search switched off in the settings
// gives an empty list, not an error.
runtime::Task<Result<std::vector<SessionSearchHit>>> MemoryCore::session_search(SessionSearchRequest request) const {
  const std::string account = normalize_account(request.account_id);
  const std::string profile = normalize_profile(request.profile_id);
  auto settings = co_await get_settings_scoped(account, profile);
  if (!settings) co_return fail(std::move(settings.error()));
  if (!settings->enabled || !settings->session_search_enabled) co_return std::vector<SessionSearchHit>{};

  auto pool = pool_;
  const std::vector<json> scope = scope_params(account, profile, request.project_id);
  Query q;

  if (request.message_id) {
    std::optional<std::pair<std::string, std::string>> anchor;
    RowFn take = [&](const storage::sqlite::Statement& row) -> Result<void> {
      anchor.emplace(row.column_text(0), row.column_text(1));
      return {};
    };
    std::vector<json> id = {*request.message_id};
    auto found = co_await for_each_row(pool, kAnchorSql, std::move(id), std::move(take));
    if (!found) co_return fail(std::move(found.error()));
    // An unknown message id gives no hits rather than an error. The lookup itself ignores the
    // scope; the window query below applies it, so an anchor in another account's session also
    // yields nothing.
    if (!anchor) co_return std::vector<SessionSearchHit>{};
    // One more than asked, because the `created_at <= ?` side includes the anchor's own time: the
    // default 5 becomes LIMIT 6, and 0 becomes 1. The `after` side is strictly later and needs no
    // such addition.
    const std::int64_t before = std::clamp<std::int64_t>(request.before.value_or(5), 0, 50) + 1;
    const std::int64_t after = std::clamp<std::int64_t>(request.after.value_or(5), 0, 50);
    q.sql = fmt::format(
        "{}0.0 AS score\n"
        "  FROM chat_messages m\n"
        "  JOIN chat_sessions s ON s.id = m.session_id\n"
        " WHERE m.session_id = ? AND {}\n"
        "   AND (m.id IN (SELECT id FROM chat_messages WHERE session_id = ? AND created_at <= ?\n"
        "                  ORDER BY created_at DESC, rowid DESC LIMIT ?)\n"
        "        OR m.id IN (SELECT id FROM chat_messages WHERE session_id = ? AND created_at > ?\n"
        "                  ORDER BY created_at ASC, rowid ASC LIMIT ?))\n"
        " ORDER BY m.created_at ASC, m.rowid ASC",
        kColumns, kScope);
    // Order of the placeholders: session, scope, then session, time and count for each side of the
    // window. The request's `limit` plays no part here.
    q.params = {anchor->first};
    append(q.params, scope);
    append(q.params, {anchor->first, anchor->second, before, anchor->first, anchor->second, after});
  } else {
    const std::int64_t limit = std::clamp<std::int64_t>(request.limit.value_or(20), 1, 100);
    // A query of white space alone counts as no query and falls through to the listings below.
    const std::string query(auth::trim_white_space(request.query.value_or("")));
    if (!query.empty()) {
      if (query.size() > kMaxQueryBytes || query.find('\0') != std::string::npos)
        co_return fail(OrvaneError::invalid_input("会话搜索查询不合法"));
      if (!has_cjk(query)) {
        q = latin_query(query, scope, request.session_id, limit);
      } else {
        auto tokens = tokenize(query);
        if (!tokens) co_return fail(std::move(tokens.error()));
        ConditionBuilder condition(std::move(*tokens));
        if (auto built = condition.build(); !built) co_return fail(std::move(built.error()));
        q = cjk_query(condition, scope, request.session_id, limit);
      }
      // The hits are read here, not by read_all, so any failure of this
      // query, the index's syntax errors above all, keeps the database's text.
      std::vector<SessionSearchHit> hits;
      RowFn collect = [&](const storage::sqlite::Statement& row) -> Result<void> {
        auto hit = search_hit_from_row(row);
        if (!hit) return fail(std::move(hit.error()));
        hits.push_back(std::move(*hit));
        return {};
      };
      auto read = co_await for_each_row(pool, q.sql, std::move(q.params), std::move(collect));
      if (!read) {
        const auto& e = read.error();
        // Only storage errors are reworded as a query error; other kinds reach the caller
        // unchanged.
        if (e.kind() != OrvaneError::Kind::Storage) co_return fail(std::move(read.error()));
        co_return fail(OrvaneError::invalid_input("FTS5 查询语法错误: " + e.detail()));
      }
      co_return hits;
    }
    if (!request.session_id) {
      // One row for each session, carrying its newest message, with rowid settling equal times.
      // The inner join leaves out sessions that have no messages.
      q.sql = fmt::format(
          "{}0.0 AS score\n"
          "  FROM chat_sessions s\n"
          "  JOIN chat_messages m ON m.id = (SELECT id FROM chat_messages WHERE session_id = s.id\n"
          "                                  ORDER BY created_at DESC, rowid DESC LIMIT 1)\n"
          " WHERE {}\n"
          " ORDER BY s.updated_at DESC\n"
          " LIMIT ?",
          kColumns, kScope);
      q.params = scope;
      q.params.push_back(limit);
    } else {
      // The first and last three messages in time order. In a session of four the two sets
      // overlap, but OR on one row returns each message once, giving four rows. A limit below that
      // count cuts from the newest end.
      q.sql = fmt::format(
          "{}0.0 AS score\n"
          "  FROM chat_messages m\n"
          "  JOIN chat_sessions s ON s.id = m.session_id\n"
          " WHERE s.id = ? AND {}\n"
          "   AND (m.id IN (SELECT id FROM chat_messages WHERE session_id = ?\n"
          "                 ORDER BY created_at ASC, rowid ASC LIMIT 3)\n"
          "        OR m.id IN (SELECT id FROM chat_messages WHERE session_id = ?\n"
          "                    ORDER BY created_at DESC, rowid DESC LIMIT 3))\n"
          " ORDER BY m.created_at ASC, m.rowid ASC\n"
          " LIMIT ?",
          kColumns, kScope);
      q.params = {*request.session_id};
      append(q.params, scope);
      append(q.params, {*request.session_id, *request.session_id, limit});
    }
  }
  // Shared by the message window and both listings. They carry no search text, so a storage error
  // keeps its kind here.
  co_return co_await read_all<SessionSearchHit>(pool, q.sql, std::move(q.params), search_hit_from_row);
}

}  // namespace orvane::memory
