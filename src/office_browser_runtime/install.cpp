/*
 * Turns a downloaded archive into an installed browser folder, in steps that each return an error
 * code of their own. All unpacking happens in a staging folder beside the final one, so the final
 * path receives a full tree through a single rename. The archive is deleted last, which leaves it
 * available for another try when an earlier step fails.
 */
#include "office_browser_runtime/install.hpp"

#include "python_runtime/archive_unpack.hpp"
#include "runtime/blocking.hpp"
#include "util/tar_gz_reader.hpp"

namespace orvane::office_browser_runtime {

namespace {

namespace fs = std::filesystem;

OrvaneError install_code(std::string_view text) { return OrvaneError::other(std::string(text)); }

// Any unreadable, unsafe or unwritable entry counts as a failed unpacking.
bool unpack_zip(const fs::path& archive, const fs::path& staging) {
  // The short circuit matters: the reader is dereferenced only if the archive could be opened.
  auto reader = util::TarGzReader::open_zip_file(archive);
  return reader && python_runtime::unpack_checked(*reader, staging).has_value();
}

// Used on paths that already return an error, so a failed cleanup does not replace the real cause.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove_all(path, ignored);
}

}  // namespace

runtime::Task<Result<fs::path>> install_archive(runtime::Runtime& rt, fs::path archive, fs::path data_dir,
                                                BrowserArtifact artifact) {
  std::error_code ec;
  auto size = fs::file_size(archive, ec);
  if (ec) co_return fail(OrvaneError::io(ec, archive.string()));
  if (size != artifact.archive_size) co_return fail(install_code("office_browser_archive_size_mismatch"));
  auto digest = sha256_file(archive);
  if (!digest) co_return fail(digest.error());
  if (*digest != artifact.archive_sha256) co_return fail(install_code("office_browser_archive_hash_mismatch"));

  const fs::path root = component_root(data_dir, artifact);
  if (!root.has_parent_path()) co_return fail(install_code("office_browser_install_path_invalid"));
  fs::create_directories(root.parent_path(), ec);
  if (ec) co_return fail(OrvaneError::io(ec, root.parent_path().string()));
  // Staging shares the parent of the final folder, which keeps the later rename within one
  // directory. For target "linux-x64" it is "linux-x64.staging".
  const fs::path staging = root.parent_path() / (artifact.target + ".staging");
  // Leftovers of an interrupted installation would otherwise mix with the new files.
  fs::remove_all(staging, ec);
  if (!ec) fs::create_directory(staging, ec);
  if (ec) co_return fail(OrvaneError::io(ec, staging.string()));

  // The lambda holds its own copies of both paths, so it does not depend on this coroutine's
  // variables while it runs elsewhere.
  auto unpacking = runtime::on_blocking(rt, [archive, staging] { return unpack_zip(archive, staging); });
  const bool unpacked = co_await std::move(unpacking);
  if (!unpacked) {
    remove_quietly(staging);
    co_return fail(install_code("office_browser_extract_failed"));
  }
  if (!fs::is_regular_file(executable_path(staging, artifact), ec)) {
    remove_quietly(staging);
    co_return fail(install_code("office_browser_archive_layout_invalid"));
  }
  if (auto alias = create_alias(staging, artifact); !alias) co_return fail(alias.error());
  // A rename cannot replace a folder that has content, so the old installation must go first.
  fs::remove_all(root, ec);
  if (!ec) fs::rename(staging, root, ec);
  if (ec) co_return fail(OrvaneError::io(ec, root.string()));

  auto bin_dir = verify_installed(root, artifact);
  if (!bin_dir) co_return fail(bin_dir.error());
  // The installation is already verified, so a failure to delete the archive is ignored.
  fs::remove(archive, ec);
  co_return bin_dir;
}

}  // namespace orvane::office_browser_runtime
