// A loopback stand-in for GitHub's REST API as the official skill installer
// meets it: GET /repos/<owner>/<repo>/tarball/<commit> answers with a 302 to
// the archive (a gzip-compressed tar made in the test: a pax global header
// first, every entry under one top folder), or with a 404, a stall, or a head
// that declares a chosen length. Every request is recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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
  void not_found();
  // The head never comes.
  void stall();
  // A 200 head declaring `length` bytes, a few of them sent, then the end.
  void declare_length(std::uint64_t length);

  std::vector<http::ServerRequest> requests() const;
  std::string base_url() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace orvane::fakes
