/*
 * Unpacks a package into a new folder beside the application folder, checks its layout there and
 * puts it in place with two renames. install() runs the helpers in that order and returns each
 * failure as text, trying to remove the staging folder once it has been made. Staging, application
 * and previous folders share one parent, so the renames need no copying between directories
 * elsewhere.
 */
#include "platform/update_installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "util/tar_gz_extract.hpp"

namespace orvane::platform::update_installer {

namespace fs = std::filesystem;

namespace {

constexpr util::ExtractLimits kLimits{100'000, 4ull << 30};

// Reads errno, so it must run before any cleanup call that could overwrite the value.
std::string errno_text(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// A new, empty folder beside `app_folder`, made by this call.
std::expected<fs::path, std::string> make_staging(const fs::path& app_folder) {
  // For "/opt/app" this gives "/opt/.app.staging-XXXXXX"; mkdtemp replaces the X's in place, so
  // the string afterwards holds the real path.
  std::string pattern = (app_folder.parent_path() / ("." + app_folder.filename().string() + ".staging-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(errno_text("staging folder"));
  // mkdtemp creates the folder with mode 0700, but it later becomes the application folder, which
  // other users must be able to read and enter.
  if (::chmod(pattern.c_str(), 0755) != 0) {
    auto text = errno_text("staging folder mode");
    ::rmdir(pattern.c_str());
    return std::unexpected(text);
  }
  return fs::path(pattern);
}

// lstat does not follow links, so a symbolic link standing in for any of the three entries is
// refused.
std::expected<void, std::string> check_layout(const fs::path& staging, std::string_view executable) {
  struct stat st{};
  const fs::path program = staging / executable;
  if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
    return std::unexpected("package holds no executable " + std::string(executable));
  const fs::path module = staging / kWindowModule;
  if (::lstat(module.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(std::string("package holds no window module ") + kWindowModule);
  const fs::path resources = staging / "resources";
  if (::lstat(resources.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected("package holds no resources folder");
  return {};
}

}  // namespace

fs::path running_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

fs::path previous_folder(const fs::path& app_folder) {
  return app_folder.parent_path() / (app_folder.filename().string() + ".previous");
}

std::expected<void, std::string> install(std::string_view package, const fs::path& app_folder,
                                         std::string_view executable) {
  // A bare name such as "app" has no parent path to build the sibling folders from.
  if (app_folder.empty() || !app_folder.has_parent_path()) return std::unexpected("application folder unknown");
  auto staging = make_staging(app_folder);
  if (!staging) return std::unexpected(staging.error());
  // Cleanup errors are dropped so that the caller gets the failure that led here.
  auto discard_staging = [&] {
    std::error_code ignored;
    fs::remove_all(*staging, ignored);
  };

  if (auto unpacked = util::extract_tar_gz(std::string(package), *staging, kLimits); !unpacked) {
    discard_staging();
    const auto& f = unpacked.error();
    return std::unexpected("unpack: " + std::string(f.code) + (f.detail.empty() ? "" : ": " + f.detail) +
                           (f.io ? ": " + f.io.message() : ""));
  }
  if (auto layout = check_layout(*staging, executable); !layout) {
    discard_staging();
    return layout;
  }

  const fs::path previous = previous_folder(app_folder);
  std::error_code ec;
  // A folder cannot be renamed onto a non-empty one, so an earlier previous copy has to go first;
  // having none is no error.
  fs::remove_all(previous, ec);
  if (ec) {
    discard_staging();
    return std::unexpected("old previous copy: " + ec.message());
  }
  if (::rename(app_folder.c_str(), previous.c_str()) != 0) {
    auto text = errno_text("set aside the running copy");
    discard_staging();
    return std::unexpected(text);
  }
  if (::rename(staging->c_str(), app_folder.c_str()) != 0) {
    // The text is taken before the rename back, which may change errno.
    auto text = errno_text("swap in the new copy");
    ::rename(previous.c_str(), app_folder.c_str());
    discard_staging();
    return std::unexpected(text);
  }
  return {};
}

}  // namespace orvane::platform::update_installer
