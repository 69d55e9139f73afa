// GitHub's addresses: the REST API, raw file contents and the web pages.
// Built-in defaults, each replaced by its environment variable
// (ORVANE_GITHUB_API_URL, ORVANE_GITHUB_RAW_URL, ORVANE_GITHUB_WEB_URL) when
// that holds an https address, or a plain http one to 127.0.0.1 (loopback
// stand-ins); any other value is ignored with a warning. No trailing "/".
#pragma once

#include <string>

namespace orvane::http {

struct GithubEndpoints {
  std::string api;
  std::string raw;
  std::string web;
};

GithubEndpoints github_endpoints();

}  // namespace orvane::http
