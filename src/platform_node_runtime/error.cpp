/*
 * Builds the error values: the message becomes an owned string, while code and check stay views,
 * so the text behind them must outlive the error.
 */
#include "platform_node_runtime/error.hpp"

namespace orvane::platform_node_runtime {

PlatformNodeRuntimeError PlatformNodeRuntimeError::make(std::string_view code, std::string_view check,
                                                        std::string_view message) {
  return {std::string(message), code, check};
}

PlatformNodeRuntimeError PlatformNodeRuntimeError::io(std::string_view code, std::string_view check,
                                                      std::string_view context, std::error_code error) {
  return {std::string(context) + ": " + error.message(), code, check};
}

}  // namespace orvane::platform_node_runtime
