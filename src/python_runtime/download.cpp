/*
 * Fetches the online manifest, picks the entry for this platform, downloads its archive and
 * installs it as the managed interpreter. download_managed_python and ensure_managed_python take
 * the preparation lock; download_managed_python_in_dir runs the steps beneath them, with the
 * network part as a coroutine and install_python_archive on the blocking pool. An archive has to
 * pass its size, digest, signature and path checks before the install writes to disk.
 * recover_pending_python_runtime then makes the final switch of pointers.
 */
#include "python_runtime/download.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

#include "app/version.hpp"
#include "download_mirrors/download_mirrors.hpp"
#include "http/client.hpp"
#include "platform/shell.hpp"
#include "python_components/app_version.hpp"
#include "python_runtime/archive_unpack.hpp"
#include "python_runtime/managed_python.hpp"
#include "python_runtime/manifest_head.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "util/base64.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/minisign.hpp"
#include "util/sha256.hpp"
#include "util/system_error.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace orvane::python_runtime {

BOOST_DESCRIBE_STRUCT(PythonRuntimePlatform, (), (executable, url, sha256, signature, size))

namespace {

namespace fs = std::filesystem;

// The project's release key; its secret half signs the published archives.
constexpr std::string_view kSigningKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMjg0NjhEQTdFMDk3OURGQwpSV1Q4blpmZ3A0MUdLR0MzUXdGNUFYaitFT3Yr"
    "aTMxL2tuWGlVWW1nZkZPZ3lxVFphYndLMGxYbgo=";
constexpr std::string_view kManifestVariable = "ORVANE_PYTHON_RUNTIME_MANIFEST";
constexpr std::string_view kManifestPath = "/runtimes/python/latest.json";

// Atomic because the test setter and a running download may be on different threads.
std::atomic<std::int64_t> request_timeout_ms{30000};

OrvaneError integrity(std::string text) { return OrvaneError::runtime_integrity(std::move(text)); }

Result<void> read_platform(const nlohmann::json& value, PythonRuntimePlatform& out) {
  return util::read_record(value,
                           {.expected = "struct PythonRuntimePlatform", .form = util::JsonForm::ObjectOrFullArray,
                            .keys = util::JsonKeys::Snake},
                           out);
}

// Swaps the part of the name after its last "." for "staging".
fs::path staging_path(const fs::path& installation) {
  // With version 3.12.4 the folder "python-3.12.4-linux-x86_64" is cut at its last dot and gives
  // "python-3.12.staging". Version 3.12.5 gives the same name, so two installs must not overlap;
  // the preparation lock sees to that.
  std::string name = installation.filename().string();
  auto dot = name.rfind('.');
  name = dot == std::string::npos ? name + ".staging" : name.substr(0, dot) + ".staging";
  return installation.parent_path() / name;
}

std::string unpack_message(const UnpackFailure& f) {
  switch (f.fault) {
    case UnpackFault::Open: return "Python 运行时包无法读取: " + f.detail;
    case UnpackFault::Entry: return "Python 运行时包条目损坏: " + f.detail;
    case UnpackFault::Path: return "Python 运行时包路径损坏: " + f.detail;
    case UnpackFault::UnsafePath: return "Python 运行时包包含不安全路径";
    case UnpackFault::UnsafeType: return "Python 运行时包包含不安全文件类型";
    case UnpackFault::LinkUnreadable: return "Python 运行时包软链接损坏: " + f.detail;
    case UnpackFault::LinkNoTarget: return "Python 运行时包包含无目标软链接";
    case UnpackFault::UnsafeLink: return "Python 运行时包包含不安全软链接";
    case UnpackFault::Write: break;
  }
  return "Python 运行时包解压失败: " + f.detail;
}


// Unpacks, checks the interpreter and writes "runtime.json" into `staging`.
Result<void> fill_staging(const fs::path& staging, const std::string& version, std::string_view platform_key,
                          const PythonRuntimePlatform& entry, const std::string& archive) {
  if (auto unpacked = unpack_checked_tar_gz(archive, staging); !unpacked)
    return fail(integrity(unpack_message(unpacked.error())));
  const fs::path interpreter = staging / entry.executable;
  std::error_code ec;
  // status follows symbolic links, so the interpreter may be a link to a regular file. A missing
  // or unreadable path yields false and gets the same message, which is why `ec` is not looked at.
  if (!fs::is_regular_file(fs::status(interpreter, ec)))
    return fail(integrity("Python 运行时包缺少可执行文件: " + entry.executable));
  // Sets the mode outright, so the interpreter can be run even when the archive stored it without
  // execute bits.
  fs::permissions(interpreter, fs::perms(0755), fs::perm_options::replace, ec);
  if (ec) return fail(OrvaneError::io(ec, interpreter.string()));
  nlohmann::ordered_json record;
  record["version"] = version;
  record["target"] = platform_key;
  record["executable"] = entry.executable;
  record["sha256"] = util::ascii_lower(entry.sha256);
  auto text = pretty(record);
  if (!text) return fail(OrvaneError::other("Python 运行时元数据写入失败: " + text.error()));
  return write_text_file(staging / "runtime.json", *text);
}

}  // namespace

bool is_blank(std::string_view text) {
  // Empty text counts as blank. The unsigned char parameter matters: std::isspace is undefined for
  // most negative values, which bytes of UTF-8 text would give where char is signed.
  return std::ranges::all_of(text, [](unsigned char c) { return std::isspace(c) != 0; });
}

Result<void> write_text_file(const fs::path& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return fail(OrvaneError::io(util::last_system_error(), path.string()));
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  // fwrite may only fill the stream's buffer, so a full disk can first show up at the close; the
  // file counts as written only when both succeed.
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return fail(OrvaneError::io(std::error_code(EIO, std::system_category()), path.string()));
  return {};
}

std::expected<std::string, std::string> pretty(const nlohmann::ordered_json& value) {
  try {
    // dump throws on strings that are not valid UTF-8; the exception becomes an error text, so
    // callers need no handler of their own.
    return value.dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(util::parse_error_text(e));
  }
}

Result<void> read_json(const nlohmann::json& value, PythonRuntimeManifest& out) {
  auto head = read_manifest_head(value, "struct PythonRuntimeManifest");
  if (!head) return fail(head.error());
  auto platforms = read_map<PythonRuntimePlatform>(head->platforms, read_platform);
  if (!platforms) return fail(platforms.error());
  // Assigned only once head and platforms have both been read, so a failed read leaves `out` as it
  // was.
  out = {std::move(head->version), std::move(head->min_app_version), std::move(*platforms)};
  return {};
}

std::string signing_key_base64() {
  if (const char* key = std::getenv("ORVANE_PYTHON_SIGNING_KEY"); key != nullptr && *key != '\0') return key;
  return std::string(kSigningKey);
}

std::chrono::milliseconds request_timeout() { return std::chrono::milliseconds(request_timeout_ms.load()); }
std::chrono::milliseconds archive_timeout() { return std::chrono::minutes(30); }
void set_request_timeout_for_tests(std::chrono::milliseconds timeout) { request_timeout_ms = timeout.count(); }

std::expected<std::string, std::string> base64_to_text(std::string_view text, std::string_view prefix) {
  auto bytes = util::base64_decode(text);
  if (!bytes) return std::unexpected(std::string(prefix) + "签名 base64 无效: invalid base64 text");
  if (!util::is_valid_utf8(*bytes)) return std::unexpected(std::string(prefix) + "签名不是 UTF-8: invalid UTF-8");
  return *bytes;
}

Result<std::string> base64_to_string(std::string_view text) {
  auto decoded = base64_to_text(text, "Python 运行时");
  if (!decoded) return fail(integrity(decoded.error()));
  return *decoded;
}

std::expected<void, std::string> verify_archive_signature(std::string_view prefix, std::string_view signature_base64,
                                                          std::string_view archive) {
  const std::string p(prefix);
  // The key is read before the signature, so a bad key is the one reported when both are bad.
  auto key_text = base64_to_text(signing_key_base64(), prefix);
  if (!key_text) return std::unexpected(key_text.error());
  auto key = util::minisign::parse_public_key(*key_text);
  if (!key) return std::unexpected(p + "签名公钥无效: " + key.error());
  auto signature = base64_to_text(signature_base64, prefix);
  if (!signature) return std::unexpected(signature.error());
  auto verified = util::minisign::verify(*key, *signature, archive);
  if (!verified) {
    // The verifier reads and checks in one call; its texts tell the two apart.
    const bool unreadable = verified.error().find("malformed") != std::string::npos ||
                            verified.error().find("unsupported") != std::string::npos;
    // The choice hangs on the words "malformed" and "unsupported" in the verifier's texts;
    // rewording them there would change the message given here. The result is a failure either
    // way.
    return std::unexpected(p + (unreadable ? "签名格式无效: " : "签名校验失败: ") + verified.error());
  }
  return {};
}

runtime::Task<Result<PythonRuntimeManifest>> fetch_python_runtime_manifest(http::Client& client) {
  bool timed_out = false, failed = false, unreadable = false;
  for (auto& url : download_mirrors::manifest_url_candidates(kManifestVariable, kManifestPath)) {
    http::Request request;
    request.url = std::move(url);
    request.timeout = request_timeout();
    request.connect_timeout = request_timeout();
    auto sending = client.send(std::move(request));
    auto answer = co_await std::move(sending);
    if (!answer) {
      (answer.error().kind() == OrvaneError::Kind::Timeout ? timed_out : failed) = true;
      continue;
    }
    // Only 4xx and 5xx are refused by status; any other answer is judged by whether its body reads
    // as a manifest.
    if (answer->status >= 400 && answer->status <= 599) {
      failed = true;
      continue;
    }
    auto value = util::parse_strict(answer->body);
    PythonRuntimeManifest manifest;
    if (!value || !read_json(*value, manifest)) {
      unreadable = true;
      continue;
    }
    co_return manifest;
  }
  // An unreadable manifest outranks a failed request, which outranks a timeout. With two mirrors,
  // one timing out and one answering 404, the download error is given; the timeout error needs
  // every candidate to have timed out. An empty candidate list sets no flag and ends in the
  // download error through !timed_out.
  if (unreadable) co_return fail(integrity("Python 运行时 manifest 无法解析"));
  if (failed || !timed_out) co_return fail(OrvaneError::runtime_download("Python 运行时 manifest 下载失败"));
  co_return fail(OrvaneError::timeout("Python 运行时 manifest 请求超时"));
}

Result<PythonRuntimePlatform> select_manifest_platform(const PythonRuntimeManifest& manifest,
                                                       std::string_view platform_key) {
  if (auto it = manifest.platforms.find(std::string(platform_key)); it != manifest.platforms.end()) return it->second;
  std::string published;
  for (const auto& [key, entry] : manifest.platforms) published += (published.empty() ? "" : ", ") + key;
  if (published.empty()) published = "无";
  return fail(integrity("Python 运行时线上 manifest 缺少当前平台 " + std::string(platform_key) + "，已发布平台: " +
                        published + "。请先发布该平台的 Orvane 专用 Python Runtime 后重试。"));
}

// The caller must hold the preparation lock, because the staging folder and the pointer files have
// names that two installs could share. Failures before "pending.json" is written leave the pointer
// files alone.
Result<void> install_python_archive(const fs::path& data_dir, const std::string& version,
                                    std::string_view platform_key, const PythonRuntimePlatform& entry,
                                    const std::string& archive) {
  if (archive.size() != entry.size) return fail(integrity("Python 运行时大小校验失败"));
  if (util::sha256_hex(archive) != util::ascii_lower(entry.sha256)) return fail(integrity("Python 运行时 SHA256 校验失败"));
  // The manifest type allows a missing signature, but an install does not, and a blank one is
  // treated the same.
  if (!entry.signature || is_blank(*entry.signature)) return fail(integrity("Python 运行时缺少签名"));
  if (auto verified = verify_archive_signature("Python 运行时", *entry.signature, archive); !verified)
    return fail(integrity(verified.error()));
  if (!is_safe_relative_path(entry.executable)) return fail(integrity("Python 运行时可执行路径不安全"));
  const std::string dir_name = "python-" + version + "-" + std::string(platform_key);
  // The version comes from the manifest and may hold slashes: "1/../x" would add a ".." component.
  // Recovery applies the same test to the pointer, so a name it would refuse is stopped before
  // anything is written.
  if (!is_safe_relative_path(dir_name)) return fail(integrity("Python 运行时指针路径不安全"));

  const fs::path installation = python_installations_dir(data_dir) / dir_name;
  const fs::path staging = staging_path(installation);
  std::error_code ec;
  // Clears what an interrupted install left behind, so no old file mixes with the new archive; a
  // missing folder is no error for remove_all.
  fs::remove_all(staging, ec);
  if (!ec) fs::create_directories(staging, ec);
  if (ec) return fail(OrvaneError::io(ec, staging.string()));
  if (auto filled = fill_staging(staging, version, platform_key, entry, archive); !filled) {
    fs::remove_all(staging, ec);
    return filled;
  }

  const fs::path root = python_runtime_dir(data_dir);
  fs::create_directories(root, ec);
  if (ec) return fail(OrvaneError::io(ec, root.string()));
  std::string pointer;
  try {
    pointer = pointer_text(CurrentPythonRuntime{dir_name, entry.executable});
  } catch (const nlohmann::json::exception& e) {
    return fail(OrvaneError::other("Python 运行时指针写入失败: " + util::parse_error_text(e)));
  }
  // Written before the folder is renamed. For a version not installed before, a stop in between
  // leaves a pointer to a missing interpreter, and recovery keeps the old one in use; after the
  // rename, the next lookup completes the switch.
  if (auto written = write_text_file(root / "pending.json", pointer); !written) return written;
  // A rename cannot replace a folder that has content, so an earlier installation of the same name
  // goes first. Staging has the same parent, so the new folder appears in one step.
  fs::remove_all(installation, ec);
  if (!ec) fs::rename(staging, installation, ec);
  if (ec) return fail(OrvaneError::io(ec, installation.string()));
  auto switched = recover_pending_python_runtime(data_dir);
  if (!switched) return fail(switched.error());
  // False means that recovery did not find the interpreter as a regular file under its final name,
  // or found no pending pointer, so this call switched nothing.
  if (!*switched) return fail(integrity("Python 运行时切换指针未完成"));
  return {};
}

// `data_dir` is taken by value so that the coroutine's frame owns it across suspensions; `rt` is a
// reference and has to outlive the task.
runtime::Task<Result<void>> download_managed_python_in_dir(runtime::Runtime& rt, fs::path data_dir) {
  http::Client client;
  auto fetching = fetch_python_runtime_manifest(client);
  auto manifest = co_await std::move(fetching);
  if (!manifest) co_return fail(manifest.error());
  if (!python_components::app_version_satisfies(app::version(), manifest->min_app_version))
    co_return fail(integrity("Python 运行时需要 Orvane " + manifest->min_app_version + " 或更新版本"));
  auto entry = select_manifest_platform(*manifest, kPlatformKey);
  if (!entry) co_return fail(entry.error());
  auto candidates = download_mirrors::artifact_url_candidates(entry->url);
  // Left at its defaults; install_python_archive compares size and digest with the manifest entry.
  download_mirrors::ByteExpectation expectation;
  auto downloading =
      download_mirrors::fetch_bytes_from_candidates(client, std::move(candidates), archive_timeout(), expectation,
                                                    request_timeout());
  auto archive = co_await std::move(downloading);
  if (!archive) co_return fail(OrvaneError::runtime_download("Python 运行时下载失败: " + archive.error().text));
  // Hashing, unpacking and file work would hold up the thread that resumes this coroutine, so they
  // run on the blocking pool. The closure owns the path, entry and bytes it works on.
  auto installing = runtime::on_blocking(
      rt, [data_dir, version = manifest->version, platform = std::move(*entry), bytes = std::move(*archive)]() {
        return install_python_archive(data_dir, version, kPlatformKey, platform, bytes);
      });
  co_return co_await std::move(installing);
}

runtime::Task<Result<PythonRuntimeStatus>> download_managed_python(const platform::Shell& shell,
                                                                   runtime::Runtime& rt) {
  auto locking = managed_python_prepare_lock().lock();
  // The guard lives in the coroutine's frame until it returns, so no other holder of the lock can
  // change the installation between the download and the final check.
  auto guard = co_await std::move(locking);
  auto data_dir = shell.app_data_dir();
  if (!data_dir) co_return fail(OrvaneError::runtime_unavailable("无法获取运行时目录: " + data_dir.error()));
  auto downloading = download_managed_python_in_dir(rt, *data_dir);
  if (auto downloaded = co_await std::move(downloading); !downloaded) co_return fail(downloaded.error());
  auto checking = check_python_runtime_in_dir(*data_dir);
  co_return co_await std::move(checking);
}

runtime::Task<Result<PythonRuntimeStatus>> ensure_managed_python(const platform::Shell& shell, runtime::Runtime& rt) {
  auto locking = managed_python_prepare_lock().lock();
  auto guard = co_await std::move(locking);
  // The check comes after the lock is held: a caller that waited for another's install finds the
  // runtime ready and returns without a second download.
  auto checking = check_python_runtime(shell);
  auto status = co_await std::move(checking);
  if (!status) co_return status;
  if (status->status == PythonRuntimeStatusKind::ManagedReady) co_return status;
  auto data_dir = shell.app_data_dir();
  if (!data_dir) co_return fail(OrvaneError::runtime_unavailable("无法获取运行时目录: " + data_dir.error()));
  auto downloading = download_managed_python_in_dir(rt, *data_dir);
  if (auto downloaded = co_await std::move(downloading); !downloaded) co_return fail(downloaded.error());
  // The status taken before the install is out of date, so a fresh check gives the answer.
  auto rechecking = check_python_runtime_in_dir(*data_dir);
  co_return co_await std::move(rechecking);
}

}  // namespace orvane::python_runtime
