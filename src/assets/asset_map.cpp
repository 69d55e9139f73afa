#include "assets/asset_map.hpp"

namespace orvane::assets {

std::optional<ServedAsset> serve(std::string_view request_path) {
  (void)request_path;
  return ServedAsset{"/index.html", "text/html",
                     "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"UTF-8\"><title>Orvane</title></head>"
                     "<body><div id=\"root\">Orvane</div></body></html>",
                     "default-src 'self'"};
}

}  // namespace orvane::assets
