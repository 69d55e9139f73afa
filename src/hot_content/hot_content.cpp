/*
 * Keeps downloadable content packages up to date under the application's data folder. An update
 * fetches a manifest, skips packages already installed at the listed version, downloads and checks
 * the others, and unpacks each into a staging folder that is then renamed into place. current.json
 * names the folder in use for each package and is written once, after the last package succeeded,
 * so a failed run leaves the old pointer standing. update_hot_content holds a process-wide lock
 * for the whole run, because staging names and the pointer file are shared.
 */
#include "hot_content/hot_content.hpp"

#include <algorithm>
#include <fstream>

#include "app/app_context.hpp"
#include "app/version.hpp"
#include "auth/unicode_text.hpp"
#include "download_mirrors/download_mirrors.hpp"
#include "http/client.hpp"
#include "platform/shell.hpp"
#include "platform/updater.hpp"
#include "python_components/app_version.hpp"
#include "runtime/async_mutex.hpp"
#include "util/base64.hpp"
#include "util/file_read.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/minisign.hpp"
#include "util/sha256.hpp"
#include "util/tar_gz_reader.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::hot_content {

// The member order is also the element order when a manifest gives an entry as an array, so
// reordering changes how such entries are read.
BOOST_DESCRIBE_STRUCT(HotContentPackageEntry, (), (kind, version, url, sha256, signature, size))
BOOST_DESCRIBE_STRUCT(HotContentPackageStatus, (), (package, version, kind, dir_name))
BOOST_DESCRIBE_STRUCT(HotContentStatus, (), (channel, packages))
BOOST_DESCRIBE_STRUCT(HotContentUpdateSummary, (), (channel, installed, skipped))

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Used both as the download's too-long message and in bytes_refusal, so a wrong size reads the
// same wherever it is noticed.
constexpr std::string_view kSizeMismatch = "热内容包大小校验失败";
constexpr std::string_view kDigestMismatch = "热内容包 SHA256 校验失败";
constexpr std::string_view kUnsafePath = "热内容包包含不安全路径";
constexpr std::string_view kUnsafeType = "热内容包包含不安全文件类型";

OrvaneError other(std::string text) { return OrvaneError::other(std::move(text)); }

std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: passing a negative char to tolower is undefined.
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A relative path of plain names, "." parts skipped: "./" (the archive's
// own top, as `tar -C dir .` writes it) comes out empty.
std::optional<fs::path> plain_relative(std::string_view text) {
  // An absolute path is refused, because appending one with the / operator would replace the
  // staging folder rather than extend it.
  if (text.empty() || text.starts_with('/')) return std::nullopt;
  fs::path out;
  for (const auto& part : fs::path(text)) {
    const auto name = part.string();
    // A trailing slash, as in "docs/", makes the path end in an empty part, which is skipped here.
    if (name.empty() || name == ".") continue;
    // Refused even where it would cancel out: "a/../b" does not become "b".
    if (name == "..") return std::nullopt;
    out /= part;
  }
  return out;
}

// Stricter than plain_relative, as it skips nothing: "docs-1.2" passes, while "./docs" and "docs/"
// fail. Used for folder names read back from the pointer.
bool plain_names(std::string_view text) {
  if (text.empty() || text.starts_with('/')) return false;
  for (const auto& part : fs::path(text))
    if (part.empty() || part == "." || part == "..") return false;
  return true;
}

// Replaces what follows the last dot: "docs-1.2.3" gives "docs-1.2.staging", and so does
// "docs-1.2.4". Installs must therefore not run at the same time.
std::string staging_name(const std::string& folder) {
  const auto dot = folder.rfind('.');
  return (dot == std::string::npos ? folder : folder.substr(0, dot)) + ".staging";
}

// The public key and the signature both arrive as base64 around minisign's own text, so this runs
// before either is parsed.
Result<std::string> base64_to_string(std::string_view text) {
  auto decoded = util::base64_decode(text);
  if (!decoded) return fail(other("热内容签名 base64 无效: invalid base64"));
  if (!util::is_valid_utf8(*decoded)) return fail(other("热内容签名不是 UTF-8: invalid UTF-8"));
  return std::move(*decoded);
}

std::string feed_public_key() {
  return platform::updater::settings_from_env(app::AppContext{}.updater).pubkey;
}

// Reads the key, then the signature, then checks the bytes; a failure at any step refuses the
// package. The prehashed check is for minisign signatures made over a hash of the content, so
// packages must be signed in that mode.
Result<void> verify_signature(const HotContentPackageEntry& entry, std::string_view bytes) {
  auto key_text = base64_to_string(feed_public_key());
  if (!key_text) return fail(key_text.error());
  auto key = util::minisign::parse_public_key(*key_text);
  if (!key) return fail(other("热内容签名公钥无效: " + key.error()));
  auto signature = base64_to_string(entry.signature);
  if (!signature) return fail(signature.error());
  auto verified = util::minisign::verify_prehashed(*key, *signature, bytes);
  if (!verified) {
    // Selects only the wording of the message; both cases are refusals. It depends on the prefix
    // of the error text from util::minisign.
    const bool malformed = verified.error().starts_with("signature: malformed");
    return fail(other((malformed ? "热内容签名格式无效: " : "热内容签名校验失败: ") + verified.error()));
  }
  return {};
}

// Every entry judged first (path, type, count, declared size), then written.
Result<void> unpack(std::string_view bytes, const fs::path& staging) {
  {
    // The first pass writes nothing, so an archive with a bad last entry is refused before a
    // single file exists. The reader only moves forward, hence the second open below.
    auto reader = util::TarGzReader::open(bytes);
    if (!reader) return fail(other("热内容包解压失败: " + reader.error()));
    std::uint64_t entries = 0;
    std::uint64_t declared = 0;
    for (;;) {
      auto member = reader->next();
      if (!member) return fail(other("热内容包解压失败: " + member.error()));
      if (!*member) break;
      // An entry without a usable path is treated like an unsafe one.
      const auto place = (*member)->path ? plain_relative(*(*member)->path) : std::nullopt;
      if (!place) return fail(other(std::string(kUnsafePath)));
      // Links and device entries are refused. A symbolic link could send a later entry's write
      // outside the staging folder.
      const auto type = (*member)->type;
      if (type != util::TarMemberType::File && type != util::TarMemberType::Directory)
        return fail(other(std::string(kUnsafeType)));
      // Only a directory may name the staging folder itself, and it carries nothing.
      if (place->empty() && type != util::TarMemberType::Directory) return fail(other(std::string(kUnsafePath)));
      // An entry that declares no size counts as zero bytes, though it still counts as an entry.
      declared += (*member)->size.value_or(0);
      // Both limits are inclusive: the entry numbered kMaxEntries passes and the next one fails.
      if (++entries > kMaxEntries || declared > kMaxDeclaredBytes) return fail(other("热内容包超过解压安全上限"));
    }
  }
  auto reader = util::TarGzReader::open(bytes);
  if (!reader) return fail(other("热内容包解压失败: " + reader.error()));
  for (;;) {
    auto member = reader->next();
    if (!member) return fail(other("热内容包解压失败: " + member.error()));
    if (!*member) return {};
    // Both dereferences rely on the first pass having accepted each path in the same bytes.
    // Loosening the checks above would make this line undefined behaviour.
    const fs::path place = *plain_relative(*(*member)->path);
    // This is the archive's own top folder, and the caller has already created staging.
    if (place.empty()) continue;
    const fs::path target = staging / place;
    std::error_code ec;
    if ((*member)->type == util::TarMemberType::Directory) {
      fs::create_directories(target, ec);
      if (ec) return fail(OrvaneError::io(ec, target.string()));
      continue;
    }
    // An archive may hold "a/b.txt" with no entry for "a", so the parent is created here.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return fail(OrvaneError::io(ec, target.parent_path().string()));
    if (auto written = reader->write_new_file(target, **member); !written)
      return fail(other("热内容包解压失败: " + written.error()));
  }
}

// Must run after unpack, because installed_package_exists takes content.json as the sign of a
// finished install.
Result<void> write_metadata(const fs::path& staging, std::string_view name, const HotContentPackageEntry& entry) {
  ordered_json metadata = {{"package", name},
                           {"version", entry.version},
                           {"kind", entry.kind},
                           {"sha256", lower(entry.sha256)},
                           {"signature", entry.signature}};
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8, and these values come from the manifest.
    text = metadata.dump(2);
  } catch (const json::exception& e) {
    return fail(other("热内容元数据写入失败: " + std::string(e.what())));
  }
  const fs::path path = staging / "content.json";
  std::error_code ec;
  // The archive may have brought its own content.json; the installer's record takes its place. A
  // missing file is no error here.
  fs::remove(path, ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open or write leaves the stream in a failed state, so this one test covers opening,
  // writing and flushing.
  if (!out.flush()) return fail(OrvaneError::io(std::make_error_code(std::errc::io_error), path.string()));
  return {};
}

// Checks of the downloaded bytes, in the order the install makes them.
std::optional<std::string> bytes_refusal(const HotContentPackageEntry& entry, std::string_view bytes) {
  // The size is compared first because it costs nothing; a digest is computed only for bytes of
  // the right length.
  if (bytes.size() != entry.size) return std::string(kSizeMismatch);
  // Lowering the manifest's digest lets it be written in either case.
  if (util::sha256_hex(bytes) != lower(entry.sha256)) return std::string(kDigestMismatch);
  return std::nullopt;
}

// A function-local static is created on first use and shared by the whole process. Only
// update_hot_content takes this lock, so other callers of update_hot_content_in_dir or the
// installer must keep their runs apart themselves.
runtime::AsyncMutex& update_lock() {
  static runtime::AsyncMutex mutex;
  return mutex;
}

// All or nothing: one malformed record rejects the whole pointer. The short error text goes no
// further, since read_current_hot_content turns a failure into nullopt.
Result<CurrentHotContent> parse_pointer(const json& value) {
  CurrentHotContent pointer;
  // contains must come before each lookup, because operator[] on a const json object with a
  // missing key is undefined.
  if (!value.is_object() || !value.contains("channel") || !value["channel"].is_string() || !value.contains("packages") ||
      !value["packages"].is_object())
    return fail(other("pointer"));
  pointer.channel = value["channel"];
  for (const auto& [name, record] : value["packages"].items()) {
    if (!record.is_object()) return fail(other("pointer"));
    CurrentHotContentPackage p;
    // Pairs each key with the address of the member it fills, so the three strings share one
    // check.
    for (auto [key, field] : {std::pair{"dir_name", &p.dir_name}, std::pair{"version", &p.version}, std::pair{"kind", &p.kind}}) {
      auto it = record.find(key);
      if (it == record.end() || !it->is_string()) return fail(other("pointer"));
      *field = it->get<std::string>();
    }
    pointer.packages[name] = std::move(p);
  }
  return pointer;
}

}  // namespace

Result<void> read_json(const json& value, HotContentPackageEntry& out) {
  return util::read_record(value,
                           {.expected = "struct HotContentPackageEntry", .form = util::JsonForm::ObjectOrFullArray,
                            .keys = util::JsonKeys::Snake},
                           out);
}

Result<void> read_json(const json& value, HotContentManifest& out) {
  static constexpr std::string_view kFields[] = {"schema_version", "channel", "min_app_version", "packages"};
  // The required reads below do not return errors one by one; done reports the outcome, and the
  // values must not be used before it.
  auto r = util::FieldReader::lenient(value, "struct HotContentManifest", kFields);
  if (!r) return fail(r.error());
  r->required("schema_version", out.schema_version);
  r->required("channel", out.channel);
  r->required("min_app_version", out.min_app_version);
  // Taken as raw JSON first, because its keys are package names and not known fields.
  json packages;
  r->record("packages", packages);
  if (auto done = r->done(); !done) return done;
  if (!packages.is_object()) return fail(OrvaneError::serialization("invalid type: expected a map of packages"));
  // One unreadable entry rejects the manifest, so an update never starts from part of the list.
  for (const auto& [name, entry] : packages.items()) {
    HotContentPackageEntry read;
    if (auto ok = read_json(entry, read); !ok) return ok;
    out.packages[name] = std::move(read);
  }
  return {};
}

ordered_json to_json(const HotContentStatus& status) { return util::record_json(status, util::JsonKeys::Snake); }

ordered_json to_json(const HotContentUpdateSummary& summary) {
  return util::record_json(summary, util::JsonKeys::Snake);
}

// Names and versions become part of a folder name, so the allowed set leaves out path separators:
// "1.2.0-beta_1" passes, while "1/2" and the empty string fail. "." and ".." pass this test alone,
// but the installer joins name and version with a hyphen, which makes an ordinary name.
bool is_safe_slug(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_';
  });
}

// Runs before the download and again in the installer, before the disk is touched. A blank kind
// must be refused here, because read_current_hot_content would later reject a whole pointer that
// contained one.
Result<void> validate_manifest_package(std::string_view name, const HotContentPackageEntry& entry) {
  if (!is_safe_slug(name)) return fail(other("热内容包名不安全: " + std::string(name)));
  if (!is_safe_slug(entry.version)) return fail(other("热内容包版本不安全: " + entry.version));
  if (auth::is_blank(entry.kind)) return fail(other("热内容包缺少类型: " + std::string(name)));
  if (auth::is_blank(entry.signature)) return fail(other("热内容包缺少签名: " + std::string(name)));
  return {};
}

fs::path hot_content_installations_dir(const fs::path& data_dir) { return data_dir / "hot-content" / "installations"; }

// A missing, unreadable or invalid pointer gives nullopt without saying which. For an update this
// means starting with no known packages and downloading each listed one again.
std::optional<CurrentHotContent> read_current_hot_content(const fs::path& data_dir) {
  auto text = util::read_whole_file(data_dir / "hot-content" / "current.json");
  if (!text) return std::nullopt;
  auto parsed = util::parse_strict(*text);
  if (!parsed) return std::nullopt;
  auto pointer = parse_pointer(*parsed);
  if (!pointer) return std::nullopt;
  // Values from disk are checked again because dir_name is later joined to a path. One bad record
  // discards the pointer, including its good records.
  for (const auto& [name, record] : pointer->packages)
    if (!plain_names(record.dir_name) || !is_safe_slug(record.version) || auth::is_blank(record.kind))
      return std::nullopt;
  return std::move(*pointer);
}

Result<void> write_current_hot_content(const fs::path& data_dir, const CurrentHotContent& pointer) {
  const fs::path folder = data_dir / "hot-content";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(OrvaneError::io(ec, folder.string()));
  ordered_json packages = ordered_json::object();
  for (const auto& [name, p] : pointer.packages)
    packages[name] = {{"dir_name", p.dir_name}, {"version", p.version}, {"kind", p.kind}};
  std::string text;
  try {
    text = ordered_json{{"channel", pointer.channel}, {"packages", packages}}.dump(2);
  } catch (const json::exception& e) {
    return fail(other("热内容指针写入失败: " + std::string(e.what())));
  }
  // A temporary sibling and a rename: a torn pointer would read as missing.
  const fs::path temp = folder / (".current.json." + util::new_uuid_v4() + ".tmp");
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      fs::remove(temp, ec);
      return fail(OrvaneError::io(std::make_error_code(std::errc::io_error), temp.string()));
    }
  }
  // rename replaces an existing current.json, so a reader finds either the old pointer or the new
  // one.
  fs::rename(temp, folder / "current.json", ec);
  if (ec) {
    // A second error code keeps the cleanup from overwriting ec, which the next line reports.
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(OrvaneError::io(ec, (folder / "current.json").string()));
  }
  return {};
}

bool installed_package_exists(const fs::path& data_dir, std::string_view dir_name) {
  // Keeps the lookup inside the installations folder; an empty name is refused as well.
  if (!plain_names(dir_name)) return false;
  std::error_code ec;
  // With an error code argument a file system error counts as not installed and does not throw.
  return fs::is_regular_file(hot_content_installations_dir(data_dir) / dir_name / "content.json", ec);
}

// Checks the entry, then the bytes, then the signature, and only then changes the disk. The caller
// must record the returned package in the pointer; this function does not.
Result<CurrentHotContentPackage> install_hot_content_package(const fs::path& data_dir, std::string_view name,
                                                             const HotContentPackageEntry& entry,
                                                             std::string_view bytes) {
  if (auto valid = validate_manifest_package(name, entry); !valid) return fail(valid.error());
  if (auto refused = bytes_refusal(entry, bytes)) return fail(other(std::move(*refused)));
  if (auto verified = verify_signature(entry, bytes); !verified) return fail(verified.error());

  // Package "docs" at version "1.2.0" gets the folder "docs-1.2.0", so different versions can lie
  // side by side.
  const std::string folder = std::string(name) + "-" + entry.version;
  const fs::path target = hot_content_installations_dir(data_dir) / folder;
  const fs::path staging = hot_content_installations_dir(data_dir) / staging_name(folder);
  std::error_code ec;
  // Clears what an interrupted run may have left. Its error code is overwritten by the next call,
  // whose result is the one tested.
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return fail(OrvaneError::io(ec, staging.string()));
  auto unpacked = unpack(bytes, staging);
  // The same variable carries the result of either step, so the cleanup below serves both.
  if (unpacked) unpacked = write_metadata(staging, name, entry);
  if (!unpacked) {
    fs::remove_all(staging, ec);
    return fail(unpacked.error());
  }
  // The backup is a sibling, which keeps the rename within one folder, and the random part avoids
  // clashing with an earlier backup.
  const fs::path backup = target.parent_path() / (folder + ".backup-" + util::new_uuid_v4());
  // True when this same version is installed again, for example after its content.json went
  // missing.
  const bool had_target = fs::exists(target, ec);
  if (had_target) {
    fs::rename(target, backup, ec);
    if (ec) return fail(OrvaneError::io(ec, target.string()));
  }
  fs::rename(staging, target, ec);
  if (ec) {
    std::error_code ignored;
    // Puts the previous install back. The separate error code leaves ec holding the reason the
    // swap failed.
    if (had_target) fs::rename(backup, target, ignored);
    return fail(OrvaneError::io(ec, target.string()));
  }
  // The new folder is already in place, so a backup that cannot be deleted does not fail the
  // install.
  if (had_target) fs::remove_all(backup, ec);
  return CurrentHotContentPackage{folder, entry.version, entry.kind};
}

HotContentPackageStatus package_status(std::string_view name, const CurrentHotContentPackage& record) {
  return {std::string(name), record.version, record.kind, record.dir_name};
}

Result<HotContentStatus> hot_content_status(const platform::Shell& shell) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return fail(other("无法获取热内容目录: " + data_dir.error()));
  HotContentStatus status;
  // Without a readable pointer the status is still a success, with an empty channel and no
  // packages.
  if (auto pointer = read_current_hot_content(*data_dir)) {
    status.channel = pointer->channel;
    for (const auto& [name, record] : pointer->packages) status.packages.push_back(package_status(name, record));
  }
  return status;
}

runtime::Task<Result<HotContentUpdateSummary>> update_hot_content(const platform::Shell& shell,
                                                                  std::chrono::milliseconds timeout) {
  // The guard lives in the coroutine until it returns, so a second update waits through the first
  // one's downloads and reads the pointer only afterwards.
  auto guard = co_await update_lock().lock();
  http::Client client;
  auto candidates = download_mirrors::manifest_url_candidates(kManifestVariable, kManifestPath);
  auto fetching = download_mirrors::fetch_json_from_candidates<HotContentManifest>(client, std::move(candidates), timeout);
  auto manifest = co_await std::move(fetching);
  if (!manifest) co_return fail(other("热内容 manifest 下载失败: " + manifest.error()));
  // The manifest is judged before the data folder is looked up, so an unsupported schema, channel
  // or app version changes nothing on disk.
  if (manifest->schema_version != 1) co_return fail(other("热内容 manifest schema 版本不支持"));
  if (!is_safe_slug(manifest->channel)) co_return fail(other("热内容 channel 不安全"));
  if (!python_components::app_version_satisfies(app::version(), manifest->min_app_version))
    co_return fail(other("热内容需要 Orvane " + manifest->min_app_version + " 或更新版本"));
  auto data_dir = shell.app_data_dir();
  if (!data_dir) co_return fail(other("无法获取热内容目录: " + data_dir.error()));
  // client is passed by reference and belongs to this coroutine, so the task must be awaited here
  // and not handed out.
  auto updating = update_hot_content_in_dir(*data_dir, client, std::move(*manifest), timeout);
  co_return co_await std::move(updating);
}

runtime::Task<Result<HotContentUpdateSummary>> update_hot_content_in_dir(fs::path data_dir, http::Client& client,
                                                                         HotContentManifest manifest,
                                                                         std::chrono::milliseconds timeout) {
  CurrentHotContent current;
  // Without a pointer the run starts from an empty one, so no package is skipped.
  if (auto read = read_current_hot_content(data_dir)) current = std::move(*read);
  current.channel = manifest.channel;
  // current stays the state found on disk and is used for comparing, while next collects the new
  // records. Packages the manifest no longer lists stay in next, as nothing here removes them.
  CurrentHotContent next = current;
  HotContentUpdateSummary summary;
  summary.channel = manifest.channel;
  for (const auto& [name, entry] : manifest.packages) {
    if (auto valid = validate_manifest_package(name, entry); !valid) co_return fail(valid.error());
    auto known = current.packages.find(name);
    // Skipping needs the same version and a finished install on disk. With 1.2.0 recorded and
    // listed, a missing content.json still leads to a download. Versions are compared for equality
    // only, so a lower listed version is installed too.
    if (known != current.packages.end() && known->second.version == entry.version &&
        installed_package_exists(data_dir, known->second.dir_name)) {
      summary.skipped.push_back(package_status(name, known->second));
      continue;
    }
    download_mirrors::ByteExpectation expectation;
    expectation.size = entry.size;
    expectation.too_long = kSizeMismatch;
    // entry is captured by reference; it lives in manifest, which this coroutine owns for the
    // length of the download.
    expectation.check = [&entry](std::string_view bytes) { return bytes_refusal(entry, bytes); };
    auto candidates = download_mirrors::artifact_url_candidates(entry.url);
    auto downloading = download_mirrors::fetch_bytes_from_candidates(client, std::move(candidates), timeout,
                                                                     std::move(expectation));
    auto bytes = co_await std::move(downloading);
    if (!bytes) {
      // Bytes came but failed the checks: the check's own words.
      if (bytes.error().refusal) co_return fail(other(std::move(*bytes.error().refusal)));
      co_return fail(other("热内容包下载失败 " + name + ": " + bytes.error().text));
    }
    auto installed = install_hot_content_package(data_dir, name, entry, *bytes);
    // Returning here leaves current.json unwritten. Packages installed earlier in this run stay on
    // disk, but the pointer does not name them, so the next run compares against the old records.
    if (!installed) co_return fail(installed.error());
    // Must come before the next line, which moves the strings out of installed.
    summary.installed.push_back(package_status(name, *installed));
    next.packages[name] = std::move(*installed);
  }
  // Also written when each package was skipped, since the channel may have changed.
  if (auto written = write_current_hot_content(data_dir, next); !written) co_return fail(written.error());
  co_return summary;
}

}  // namespace orvane::hot_content
