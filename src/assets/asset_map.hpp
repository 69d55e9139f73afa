// Placeholder of the embedded asset map until the page build lands.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::assets {

struct ServedAsset {
  std::string path;
  std::string content_type;
  std::string body;
  std::optional<std::string> content_security_policy;
};

std::optional<ServedAsset> serve(std::string_view request_path);

}  // namespace orvane::assets
