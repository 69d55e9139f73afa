// The headless shell: the same application without a window. It serves the
// asset map on 127.0.0.1 and carries page commands and events over one
// WebSocket per page, opened only with the start-up token and from its own
// origin. Window show, hide and focus are kept as state and logged, so the
// same code paths run as on the desktop.
#pragma once

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/shell.hpp"

namespace orvane::platform {

struct BrowserShellOptions {
  std::uint16_t port = 0;  // 0: the remembered port, else an ephemeral one
  std::string token;       // empty: 32 random bytes in lower-case hex
  // Where the port of the last start is kept, so the page's origin (and with
  // it its local storage) stays from one start to the next; none: not kept.
  std::optional<std::filesystem::path> port_file;
};

// ORVANE_SHELL_PORT and ORVANE_SHELL_TOKEN; an unreadable port is an error.
// Without ORVANE_SHELL_PORT the port is remembered in the data folder.
std::expected<BrowserShellOptions, std::string> browser_shell_options_from_env();

// Listens before returning; run() prints the ORVANE_SHELL_URL line on stdout first.
// With a port file and no fixed port it listens on the remembered port when
// that is free, else on a new one, which it remembers.
std::expected<std::unique_ptr<Shell>, std::string> create_browser_shell(boost::asio::io_context& io, ShellHooks hooks,
                                                                        WindowSpec spec, BrowserShellOptions options);

}  // namespace orvane::platform
