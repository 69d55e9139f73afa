// A loopback stand-in for GitHub, on the fake service, as the official skill
// installer and the plugin market meet it:
// - GET /repos/<owner>/<repo>/tarball/<commit>: the archive (a
//   gzip-compressed tar made in the test: a pax global header first, every
//   entry under one top folder) through a 302 or directly, a 404, a stall, or
//   a head that declares a chosen length and sends only a few bytes;
// - GET /repos/openai/plugins/commits/main: the head commit with its ETag, a
//   304 to a matching If-None-Match, or a chosen status and body;
// - raw files (manifests, READMEs, icons) by path, also with a declared
//   length and no body.
// Every request is recorded, with a count per path.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_service.hpp"
#include "http/server.hpp"
#include "platform_node_runtime/tar_builder.hpp"

namespace orvane::fakes {

using platform_node_runtime::testing::TarEntry;

// A pax global header carrying a commit, "<top>/", then every entry with its
// name below the top folder.
std::string github_tarball(std::string_view top, std::vector<TarEntry> entries);
// Files only, by path.
std::string github_tarball(std::string_view top, const std::map<std::string, std::string>& files);

class FakeGithub {
 public:
  explicit FakeGithub(boost::asio::any_io_executor executor);
  ~FakeGithub();

  // The archive of every repository and commit, reached through a 302.
  void serve(std::string archive);
  // The same, answered at once with a 200.
  void serve_direct(std::string archive);
  void not_found();
  // The head never comes.
  void stall();
  // A 200 head declaring `length` bytes, a few of them sent, then the end.
  void declare_length(std::uint64_t length);

  // The head commit of openai/plugins; without an ETag none is sent.
  void head_commit(std::string sha, std::optional<std::string> etag = std::nullopt,
                   std::optional<std::string> date = "2026-01-02T03:04:05Z");
  // The commit query answered with this status and body instead.
  void commit_answer(int status, std::string body);

  // A raw file at `path` ("/openai/plugins/<commit>/…").
  void raw(std::string path, std::string body, int status = 200);
  // A 200 head declaring `length` bytes at `path`, then the end.
  void raw_declared(std::string path, std::uint64_t length);

  std::vector<http::ServerRequest> requests() const;
  std::size_t count(std::string_view path) const;
  std::string base_url() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  FakeService service_;
};

}  // namespace orvane::fakes
