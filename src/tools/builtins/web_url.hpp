// Web URLs of search results in the form the WHATWG URL Standard serialises
// them, for http and https only. libcurl's URL parser validates and splits
// the URL (dot segments resolved) and libidn2 writes an internationalised
// host in punycode (UTS #46, non-transitional); this file does what they
// leave as written: the letter case of scheme and host, the default port,
// the "/" of an empty path and the percent-encoding of each part.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane::tools::builtins {

// Nothing for text that is not an absolute http or https URL.
std::optional<std::string> normalize_web_url(std::string_view url);

}  // namespace orvane::tools::builtins
