/*
 * Downloads update files by trying a list of URLs in order, mirror before primary, until one
 * delivers an acceptable body. One group of functions builds the candidate lists from the
 * configured hosts, and the fetch loop then runs one attempt per URL with fresh counters that feed
 * the log events. An attempt ends in a body, a failure text, or a failure text plus a refusal when
 * the bytes broke the caller's expectation. Failures are collected so that the final error names
 * every candidate tried. The small text fetch at the end handles a single URL and leaves retrying
 * to its caller.
 */
#include "download_mirrors/download_mirrors.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <set>

#include "app/app_context.hpp"
#include "logging/logger.hpp"
#include "mcp/sdk_client/curl_url.hpp"
#include "platform/updater.hpp"
#include "util/utf8.hpp"

namespace orvane::download_mirrors {

namespace {

constexpr std::string_view kTarget = "orvane::download_mirrors";
// Never reserve more up front than this, whatever a peer announces.
constexpr std::uint64_t kMaxReserve = 64u << 20;

// An unset variable and a value the updater does not admit both give the fallback, which is
// returned as it is.
std::string env_base(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::updater::admitted_url(value, true)) return fallback;
  // Callers append paths that bring their own slash, and the artifact lookup compares this base
  // with an origin that has none, so trailing slashes must go.
  std::string base(value);
  while (base.ends_with('/')) base.pop_back();
  return base;
}

// The whole value must be one number that fits 64 bits. Something like "12, 12" or "12x" counts as
// no announcement, which turns off the length comparisons against the header for that attempt.
std::optional<std::uint64_t> announced_length(const http::Headers& headers) {
  auto value = http::find_header(headers, "content-length");
  if (!value) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  if (ec != std::errc() || end != value->data() + value->size()) return std::nullopt;
  return n;
}

// Used in log events alone. A value with characters other than tabs and printable ASCII becomes an
// empty string, so it cannot disturb the log.
std::string content_range(const http::Headers& headers) {
  auto value = http::find_header(headers, "content-range");
  if (!value) return {};
  bool visible = std::ranges::all_of(*value, [](unsigned char c) { return c == '\t' || (c >= 0x20 && c < 0x7f); });
  return visible ? std::string(*value) : std::string();
}

// Logs null for an unknown length, so the field is present in each event that uses this helper and
// cannot be mistaken for a length of 0.
logging::Field length_field(const std::optional<std::uint64_t>& length) {
  return length ? logging::Field("content_length", *length) : logging::Field("content_length", nullptr);
}

// One attempt's counters, for the diagnostic events.
struct Attempt {
  std::string url;
  std::size_t index = 0;
  int status = 0;
  std::string http_version;
  // Empty when the header was missing or could not be read as a number.
  std::optional<std::uint64_t> length;
  std::string range;
  // Counts a chunk before it is checked against the limit, so after a refusal it includes the
  // chunk that went over.
  std::uint64_t received = 0;
  std::uint64_t chunks = 0;
  // Set when the attempt is created, so elapsed times include connecting and waiting for headers.
  // The steady clock keeps them right when the system time changes.
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();

  std::int64_t elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
};

void log_start(const Attempt& a, std::size_t count) {
  logging::info(kTarget, "诊断下载候选开始",
                {{"download_url", a.url}, {"candidate_index", a.index}, {"candidate_count", count}});
}

void log_read_failed(const Attempt& a, const http::FailureClass& c, const std::string& error) {
  logging::warn(kTarget, "诊断下载响应体读取失败",
                {{"download_url", a.url},
                 {"candidate_index", a.index},
                 {"status", a.status},
                 {"http_version", a.http_version},
                 length_field(a.length),
                 {"content_range", a.range},
                 {"bytes_received", a.received},
                 {"chunk_count", a.chunks},
                 {"elapsed_ms", a.elapsed_ms()},
                 {"error_is_timeout", c.timeout},
                 {"error_is_connect", c.connect},
                 {"error_is_body", c.body},
                 {"error_is_decode", c.decode},
                 {"error", error}});
}

void log_length_mismatch(const Attempt& a) {
  logging::warn(kTarget, "诊断下载长度不匹配",
                {{"download_url", a.url},
                 {"candidate_index", a.index},
                 {"status", a.status},
                 length_field(a.length),
                 {"bytes_received", a.received},
                 {"chunk_count", a.chunks},
                 {"elapsed_ms", a.elapsed_ms()}});
}

void log_done(const Attempt& a) {
  logging::info(kTarget, "诊断下载候选完成",
                {{"download_url", a.url},
                 {"candidate_index", a.index},
                 {"status", a.status},
                 {"http_version", a.http_version},
                 length_field(a.length),
                 {"bytes_received", a.received},
                 {"chunk_count", a.chunks},
                 {"elapsed_ms", a.elapsed_ms()}});
}

// The expected number is either the announced length or the caller's limit, depending on which one
// the body broke.
std::string mismatch(const Attempt& a, std::uint64_t expected) {
  return a.url + ": length mismatch: expected " + std::to_string(expected) + ", received " + std::to_string(a.received);
}

http::Request get_request(const std::string& url, std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = url;
  request.timeout = timeout;
  return request;
}

// One candidate's whole body, its failure entry, or (second) a refusal of
// the expectation, which the caller may report in its own words.
struct CandidateResult {
  // Set on success alone, and the caller tests it first; an empty body is still a success because
  // the optional holds a value.
  std::optional<std::string> body;
  std::string failure;
  // The bare reason without the URL; failure carries the same event in the longer form for the
  // joined error text.
  std::optional<std::string> refusal;
};

// Built outside the coroutine: g++ 12 mishandles braced temporaries there.
CandidateResult failed(std::string failure) { return CandidateResult{std::nullopt, std::move(failure), std::nullopt}; }
CandidateResult refused(std::string failure, std::string refusal) {
  return CandidateResult{std::nullopt, std::move(failure), std::move(refusal)};
}
CandidateResult delivered(std::string body) { return CandidateResult{std::move(body), {}, std::nullopt}; }

// The smallest of the announced length, 64 MiB and the caller's limit. An announced 200 MiB
// without a limit reserves 64 MiB, and the buffer grows from there as data really arrives.
std::size_t reservation(std::uint64_t announced, std::optional<std::uint64_t> limit) {
  return static_cast<std::size_t>(std::min(std::min(announced, kMaxReserve), limit.value_or(kMaxReserve)));
}

// Holds the client, the attempt and the expectation by reference across suspensions, so the caller
// must keep all three alive until the task ends. The attempt is filled in as the download
// proceeds, so each log event shows the state reached by then.
runtime::Task<CandidateResult> fetch_one(http::Client& client, Attempt& a, std::chrono::milliseconds timeout,
                                         const ByteExpectation& expectation, std::chrono::milliseconds stall) {
  auto request = get_request(a.url, timeout);
  // One value bounds both the connection phase and the silence between data; zero leaves the
  // request's own settings for both in place.
  if (stall.count() > 0) {
    request.stall_timeout = stall;
    request.connect_timeout = stall;
  }
  auto opening = client.open(std::move(request));
  auto opened = co_await std::move(opening);
  if (!opened) co_return failed(a.url + ": request failed: " + opened.error().display());
  auto& stream = *opened;
  // A candidate that answers with an error status is given up before its body is read, so an error
  // page cannot be taken for the file.
  if (stream.status() >= 400 && stream.status() <= 599)
    co_return failed(a.url + ": status failed: HTTP status " + std::to_string(stream.status()));
  a.status = stream.status();
  a.http_version = stream.http_version();
  a.length = announced_length(stream.headers());
  a.range = content_range(stream.headers());

  // Works as an upper bound: a shorter body passes the size tests and is left to the announced
  // length and the check function.
  const auto limit = expectation.size;
  if (limit && a.length && *a.length > *limit) {
    // Refused before the body: the announced length stands for what would come.
    stream.cancel();
    log_length_mismatch(a);
    co_return refused(a.url + ": length mismatch: expected " + std::to_string(*limit) + ", received " +
                          std::to_string(*a.length),
                      expectation.too_long);
  }
  std::string buffer;
  // Reserving is a hint to avoid reallocation and has no effect on how much is accepted.
  if (a.length) buffer.reserve(reservation(*a.length, limit));
  // Each read ends in one of three ways: an error, an empty optional at the end of the body, or a
  // chunk, which may itself be empty and is then not counted.
  for (;;) {
    auto reading = stream.next();
    auto chunk = co_await std::move(reading);
    if (!chunk) {
      const auto failure = stream.failure_class();
      // A body cut off before its announced length is a length mismatch,
      // whatever the transport calls it.
      if (failure.truncated && a.length && a.received < *a.length) {
        log_length_mismatch(a);
        co_return failed(mismatch(a, *a.length));
      }
      std::string error = chunk.error().display();
      log_read_failed(a, failure, error);
      co_return failed(a.url + ": read failed: " + error);
    }
    if (!*chunk) break;
    if ((*chunk)->empty()) continue;
    a.received += (*chunk)->size();
    ++a.chunks;
    // Tested before the chunk is appended, so the buffer does not grow past the limit even if the
    // server announced no length or a false one. With a limit of 100 and 90 bytes held, a chunk of
    // 20 brings the count to 110 and ends the attempt.
    if (limit && a.received > *limit) {
      stream.cancel();
      log_length_mismatch(a);
      co_return refused(mismatch(a, *limit), expectation.too_long);
    }
    buffer += **chunk;
  }
  // The stream can also end without an error and still not match the header. This yields a plain
  // failure and no refusal, since it says nothing about the caller's expectation.
  if (a.length && *a.length != a.received) {
    log_length_mismatch(a);
    co_return failed(mismatch(a, *a.length));
  }
  // Runs last because it needs the complete body. A returned text means refusal: it goes with the
  // URL into the failure list and without it into the refusal.
  if (expectation.check) {
    if (auto refusal = expectation.check(buffer)) co_return refused(a.url + ": verification failed: " + *refusal, *refusal);
  }
  log_done(a);
  co_return delivered(std::move(buffer));
}

}  // namespace

// The environment is read on every call, so a changed variable takes effect with the next list
// that is built.
UpdateHosts update_hosts() {
  const app::AppContext context;
  return UpdateHosts{env_base("ORVANE_UPDATE_PRIMARY_URL", std::string(context.update_primary_base)),
                     env_base("ORVANE_UPDATE_MIRROR_URL", std::string(context.update_mirror_base))};
}

// Keeps the first of equal texts and their order, which is the order of the attempts. The set
// stores its own copy, so moving the text into the result afterwards is fine.
std::vector<std::string> dedupe(std::vector<std::string> texts) {
  std::set<std::string> seen;
  std::vector<std::string> kept;
  for (auto& text : texts)
    if (seen.insert(text).second) kept.push_back(std::move(text));
  return kept;
}

std::vector<std::string> manifest_url_candidates(const UpdateHosts& hosts, std::string_view variable,
                                                 std::string_view path) {
  const std::string name(variable);
  // A set variable replaces the whole list: its value is the single candidate, and neither host is
  // tried after it.
  if (const char* value = std::getenv(name.c_str()); value != nullptr && util::is_valid_utf8(value))
    return {std::string(value)};
  // The mirror comes first and the primary is the fallback. If both bases are the same, one entry
  // remains and the URL is not tried twice.
  std::vector<std::string> both = {hosts.mirror + std::string(path), hosts.primary + std::string(path)};
  return dedupe(std::move(both));
}

std::vector<std::string> manifest_url_candidates(std::string_view variable, std::string_view path) {
  return manifest_url_candidates(update_hosts(), variable, path);
}

// Adds a mirror twin in front of a URL that lives on the primary host. URLs from elsewhere come
// back alone, since nothing suggests that the mirror has them.
std::vector<std::string> artifact_url_candidates(const UpdateHosts& hosts, std::string_view url) {
  const std::string text(url);
  mcp::sdk_client::CurlUrl parsed;
  // A URL that cannot be parsed is kept as the one candidate, so the problem surfaces as a failed
  // download instead of an empty list.
  if (parsed.handle == nullptr || curl_url_set(parsed.handle, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK)
    return {text};
  std::string scheme = parsed.get(CURLUPART_SCHEME);
  std::string host = parsed.get(CURLUPART_HOST);
  // Host names are case-insensitive but the comparison below is exact, so the host is lower-cased
  // first.
  std::ranges::transform(host, host.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string port = parsed.get(CURLUPART_PORT);
  // The scheme's standard port is dropped, so https with port 443 matches a primary base written
  // without a port, while port 8443 stays and makes a different origin.
  const bool default_port = port.empty() || (scheme == "https" && port == "443") || (scheme == "http" && port == "80");
  const std::string origin = scheme + "://" + host + (default_port ? "" : ":" + port);
  // A plain text comparison, so the primary base has to be a bare lower-case origin without a path
  // or a standard port for this to match.
  if (origin != hosts.primary) return {text};
  std::string mirror = hosts.mirror + parsed.get(CURLUPART_PATH);
  // Path and query are carried over to the mirror; a fragment is not.
  if (parsed.has(CURLUPART_QUERY)) mirror += "?" + parsed.get(CURLUPART_QUERY);
  std::vector<std::string> both = {std::move(mirror), text};
  return dedupe(std::move(both));
}

std::vector<std::string> artifact_url_candidates(std::string_view url) {
  return artifact_url_candidates(update_hosts(), url);
}

std::string join_failures(const std::vector<std::string>& failures) {
  std::string joined;
  for (const auto& failure : failures) {
    if (!joined.empty()) joined += "; ";
    joined += failure;
  }
  return joined;
}

// The list and the expectation are taken by value, so they live in the coroutine frame for as long
// as the attempts borrow them. The client is a reference and must outlive the task.
runtime::Task<std::expected<std::string, FetchFailure>> fetch_bytes_from_candidates(
    http::Client& client, std::vector<std::string> candidates, std::chrono::milliseconds timeout,
    ByteExpectation expectation, std::chrono::milliseconds stall) {
  std::vector<std::string> failures;
  // Bytes that came and failed the expectation say so, whatever the other
  // candidates did: the first such body is the one that would have been taken.
  std::optional<std::string> first_refusal;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    // A new object for each candidate, so counters and start time do not carry over from the one
    // before.
    Attempt attempt;
    attempt.url = candidates[i];
    attempt.index = i;
    log_start(attempt, candidates.size());
    auto fetching = fetch_one(client, attempt, timeout, expectation, stall);
    auto result = co_await std::move(fetching);
    // The first accepted body ends the loop, and the failures collected so far are dropped.
    if (result.body) co_return std::move(*result.body);
    failures.push_back(std::move(result.failure));
    if (result.refusal && !first_refusal) first_refusal = std::move(result.refusal);
  }
  // With an empty candidate list the loop does not run, and the caller gets an error with empty
  // text and no refusal.
  FetchFailure failure{join_failures(failures), std::move(first_refusal)};
  co_return std::unexpected(std::move(failure));
}

// Collects the whole answer in one call, without the stall limit, expectation or length comparison
// of the candidate loop. Its error texts have the same form, so they can be joined with the
// others.
runtime::Task<std::expected<std::string, std::string>> fetch_candidate_text(http::Client& client, std::string url,
                                                                            std::chrono::milliseconds timeout) {
  auto request = get_request(url, timeout);
  // Bounds the body at 67,108,864 bytes, since no expected size is known here.
  request.max_body_bytes = 64u << 20;
  auto sending = client.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(url + ": request failed: " + answer.error().display());
  if (answer->status >= 400 && answer->status <= 599)
    co_return std::unexpected(url + ": status failed: HTTP status " + std::to_string(answer->status));
  co_return std::move(answer->body);
}

}  // namespace orvane::download_mirrors
