// Downloads from the application's update hosts: a manifest path or an
// artifact URL becomes an ordered list of candidate URLs (the mirror host
// first), and the candidates are tried one after another, once each, until
// one answers with a whole, acceptable body. A failure names every candidate
// and why it failed, in order, joined by "; ". No state: the caller owns the
// client and chooses the time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "runtime/runtime.hpp"
#include "util/json_reader.hpp"

namespace orvane::download_mirrors {

// Base URLs without a trailing slash.
struct UpdateHosts {
  std::string primary;
  std::string mirror;
};

// The application context's hosts; ORVANE_UPDATE_PRIMARY_URL and
// ORVANE_UPDATE_MIRROR_URL replace them when they are https, or plain http
// to 127.0.0.1.
UpdateHosts update_hosts();

// The texts without later repeats, in the order of first occurrence.
std::vector<std::string> dedupe(std::vector<std::string> texts);

// The variable's value alone when it is set (and UTF-8), else mirror + path,
// then primary + path.
std::vector<std::string> manifest_url_candidates(const UpdateHosts& hosts, std::string_view variable,
                                                 std::string_view path);
std::vector<std::string> manifest_url_candidates(std::string_view variable, std::string_view path);

// A URL on the primary host over https at the default port: the same path
// and query on the mirror, then the URL unchanged; any other text: itself.
std::vector<std::string> artifact_url_candidates(const UpdateHosts& hosts, std::string_view url);
std::vector<std::string> artifact_url_candidates(std::string_view url);

// What the caller expects of the bytes. With `size`, a longer announced or
// received body is refused at once with the text `too_long` and the buffer
// never grows past it; `check` judges a whole body (a text refuses it). A
// refused candidate fails, and the next is tried.
struct ByteExpectation {
  std::optional<std::uint64_t> size;
  std::string too_long;
  std::function<std::optional<std::string>(std::string_view)> check;
};

struct FetchFailure {
  std::string text;  // one entry per candidate, joined by "; "
  // Set when some candidate delivered bytes that the expectation refused
  // (and none was accepted): the first refusal, for the caller's own message.
  std::optional<std::string> refusal;
};

// With `stall`, each candidate has that long to connect and to deliver each
// next byte, and `timeout` bounds the whole transfer.
runtime::Task<std::expected<std::string, FetchFailure>> fetch_bytes_from_candidates(
    http::Client& client, std::vector<std::string> candidates, std::chrono::milliseconds timeout,
    ByteExpectation expectation, std::chrono::milliseconds stall = std::chrono::milliseconds(0));

// The body of one candidate, or its failure entry ("<url>: request failed:
// …", "<url>: status failed: …", "<url>: parse failed: …").
runtime::Task<std::expected<std::string, std::string>> fetch_candidate_text(http::Client& client, std::string url,
                                                                            std::chrono::milliseconds timeout);

std::string join_failures(const std::vector<std::string>& failures);

// The first candidate whose body reads as a T (through its `read_json`).
template <typename T>
runtime::Task<std::expected<T, std::string>> fetch_json_from_candidates(http::Client& client,
                                                                        std::vector<std::string> candidates,
                                                                        std::chrono::milliseconds timeout) {
  std::vector<std::string> failures;
  for (const auto& url : candidates) {
    auto fetching = fetch_candidate_text(client, url, timeout);
    auto body = co_await std::move(fetching);
    if (!body) {
      failures.push_back(std::move(body.error()));
      continue;
    }
    auto parsed = util::parse_strict(*body);
    if (!parsed) {
      failures.push_back(url + ": parse failed: " + parsed.error().detail());
      continue;
    }
    T record{};
    if (auto read = read_json(*parsed, record); !read) {
      failures.push_back(url + ": parse failed: " + read.error().detail());
      continue;
    }
    co_return record;
  }
  co_return std::unexpected(join_failures(failures));
}

}  // namespace orvane::download_mirrors
