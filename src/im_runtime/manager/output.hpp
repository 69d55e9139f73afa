// The connector's output: every line is logged as its class, the first 12
// hex digits of its SHA-256 and its byte count, never as text. The drain reads
// its pipe to the end whatever the bytes are (invalid UTF-8 included), so the
// connector never blocks on a full pipe.
#pragma once

#include <boost/asio/posix/stream_descriptor.hpp>

#include <string>
#include <string_view>

#include "runtime/runtime.hpp"

namespace orvane::im_runtime::manager {

// "runtime_event", "runtime_warning", "authentication", "address_in_use",
// "configuration" or "runtime_error".
std::string_view classify_runtime_output(std::string_view line);

// Logs one event for a line (its bytes without the line ending).
void log_runtime_output_line(std::string_view source, std::string_view line_bytes);

// Reads the stream through an 8 KiB buffer until it ends or a read fails.
runtime::Task<void> drain_runtime_output(boost::asio::posix::stream_descriptor stream, std::string source);

}  // namespace orvane::im_runtime::manager
