// The headless shell: the same application without a window. It serves the
// asset map on 127.0.0.1 and carries page commands and events over one
// WebSocket per page, opened only with the start-up token and from its own
// origin. Window show, hide and focus are kept as state and logged, so the
// same code paths run as on the desktop.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "platform/shell.hpp"

namespace orvane::platform {

struct BrowserShellOptions {
  std::uint16_t port = 0;  // 0: ephemeral
  std::string token;       // empty: 32 random bytes in lower-case hex
};

// ORVANE_SHELL_PORT and ORVANE_SHELL_TOKEN; an unreadable port is an error.
std::expected<BrowserShellOptions, std::string> browser_shell_options_from_env();

// Listens before returning and prints the ORVANE_SHELL_URL line on stdout.
std::expected<std::unique_ptr<Shell>, std::string> create_browser_shell(boost::asio::io_context& io, ShellHooks hooks,
                                                                        WindowSpec spec, BrowserShellOptions options);

}  // namespace orvane::platform
