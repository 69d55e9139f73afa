// The declared length of a response, for downloads that refuse a body too
// large before reading any of it.
#pragma once

#include <cstdint>

#include "http/client.hpp"

namespace orvane::http {

// A Content-Length above `limit` (one too large to read counts as above).
bool declares_more_than(const Headers& headers, std::uint64_t limit);

}  // namespace orvane::http
