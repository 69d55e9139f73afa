/*
 * Default answers for a Shell: the data directory comes from the paths module, and no save dialog
 * is ever waiting.
 */
#include "platform/shell.hpp"

#include "platform/paths.hpp"

namespace orvane::platform {

std::expected<std::filesystem::path, std::string> Shell::app_data_dir() const {
  auto dir = paths::app_data_dir();
  if (!dir) return std::unexpected("no home directory");
  return *dir;
}

bool Shell::answer_save_dialog(std::uint64_t, std::optional<std::filesystem::path>) { return false; }

}  // namespace orvane::platform
