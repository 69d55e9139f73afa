// A libcurl URL handle with text getters, for the URL checks of this folder.
#pragma once

#include <curl/curl.h>

#include <string>

namespace orvane::mcp::sdk_client {

struct CurlUrl {
  CURLU* handle = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(handle); }

  // The part's text; empty when it is absent.
  std::string get(CURLUPart part, unsigned flags = 0) const {
    char* value = nullptr;
    if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
  }
  bool has(CURLUPart part) const {
    char* value = nullptr;
    auto rc = curl_url_get(handle, part, &value, 0);
    if (value) curl_free(value);
    return rc == CURLUE_OK;
  }
};

}  // namespace orvane::mcp::sdk_client
