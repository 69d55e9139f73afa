/*
 * Finds, checks and updates the Python components stored below the data directory, one folder per
 * component and platform. An update takes the component's lock, reads the manifest, compares it
 * with the installed component.json and, if they differ, downloads the archive and installs it
 * through a staging folder that is renamed into place. The lookups read component.json again and
 * trust nothing in it before its names and paths have passed the checks. The readiness functions
 * build on those lookups and inspect the installed files, without running Python.
 */
#include "python_components/components.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <mutex>

#include "app/version.hpp"
#include "download_mirrors/download_mirrors.hpp"
#include "http/client.hpp"
#include "platform/shell.hpp"
#include "python_components/app_version.hpp"
#include "python_runtime/archive_unpack.hpp"
#include "python_runtime/download.hpp"
#include "python_runtime/managed_python.hpp"
#include "python_runtime/manifest_head.hpp"
#include "runtime/async_mutex.hpp"
#include "runtime/blocking.hpp"
#include "storage/utf8.hpp"
#include "util/file_read.hpp"
#include "util/json_reader.hpp"
#include "util/json_record.hpp"
#include "util/sha256.hpp"
#include "util/utf8.hpp"
#include "util/ascii.hpp"

namespace orvane::python_components {

BOOST_DESCRIBE_STRUCT(ComponentPlatform, (), (url, sha256, signature, python_path, module, size))
ORVANE_JSON_FIELDS(ComponentPlatform, {.null_refused = true})
BOOST_DESCRIBE_STRUCT(InstalledComponentMetadata, (), (component, version, target, python_path, module, sha256, signature))
BOOST_DESCRIBE_STRUCT(PythonComponentUpdateStatus, (), (component, version, target, installed))

namespace {

namespace fs = std::filesystem;
namespace pr = orvane::python_runtime;

constexpr std::string_view kManifestVariable = "ORVANE_PYTHON_COMPONENT_MANIFEST";
constexpr std::string_view kManifestPath = "/runtimes/python/components/latest.json";
constexpr std::string_view kEnginesFile = "orvane-doc-ai-engines.json";

constexpr std::array<std::string_view, 1> kManifestFields = {"components"};

OrvaneError other(std::string text) { return OrvaneError::other(std::move(text)); }
OrvaneError io_error(std::string text) { return OrvaneError::io(std::make_error_code(std::errc::io_error), std::move(text)); }

// The defaults are set before the record is read, and both names are listed as defaulted, so a
// manifest entry without "module" keeps "orvane_doc_ai" and one without "python_path" keeps
// "python".
Result<void> read_platform(const nlohmann::json& value, ComponentPlatform& out) {
  static constexpr std::string_view kDefaulted[] = {"python_path", "module"};
  out = ComponentPlatform{};
  out.python_path = default_python_path();
  out.module = default_doc_ai_module();
  return util::read_record(value,
                           {.expected = "struct ComponentPlatform", .form = util::JsonForm::ObjectOrFullArray,
                            .keys = util::JsonKeys::Snake, .defaulted = kDefaulted},
                           out);
}

// The head carries the platforms as raw JSON, which is then read entry by entry with
// read_platform. The output is assigned only after both steps succeed, so an error leaves it as it
// was.
Result<void> read_entry(const nlohmann::json& value, ComponentEntry& out) {
  auto head = pr::read_manifest_head(value, "struct ComponentEntry");
  if (!head) return fail(head.error());
  auto platforms = pr::read_map<ComponentPlatform>(head->platforms, read_platform);
  if (!platforms) return fail(platforms.error());
  out = {std::move(head->version), std::move(head->min_app_version), std::move(*platforms)};
  return {};
}

// An empty text means the fault has no message of its own; the installer then reports the
// failure's detail as an I/O error instead.
std::string unpack_message(const pr::UnpackFailure& f) {
  switch (f.fault) {
    case pr::UnpackFault::UnsafePath: return "Python 组件包包含不安全路径";
    case pr::UnpackFault::UnsafeType: return "Python 组件包包含不安全文件类型";
    case pr::UnpackFault::LinkNoTarget: return "Python 组件包包含无目标软链接";
    case pr::UnpackFault::UnsafeLink: return "Python 组件包包含不安全软链接";
    default: return {};
  }
}

// Follows symbolic links, so a link to a folder counts. A missing path or a failed status query
// gives false.
bool folder_at(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::status(path, ec));
}

// A folder whose first listing read yields an entry.
bool has_entry(const fs::path& path) {
  // A missing or unreadable folder sets the error code and so counts as having no entry.
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  return !ec && it != fs::directory_iterator();
}

// The file lies inside the component's Python folder. A file that is missing, not UTF-8 or not
// JSON gives nullopt, which the readiness checks treat as not ready. Valid JSON of another kind,
// such as an array, is still returned, so callers must check for an object.
std::optional<nlohmann::json> engines_of(const InstalledPythonComponent& doc_ai) {
  auto text = util::read_whole_file(doc_ai.python_path / kEnginesFile);
  if (!text || !util::is_valid_utf8(*text)) return std::nullopt;
  // With exceptions turned off, a parse error comes back as a discarded value, tested on the next
  // line.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

// A JSON integer written without fraction or exponent.
std::optional<std::int64_t> integer(const nlohmann::json& value, std::string_view key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end() || !it->is_number_integer()) return std::nullopt;
  // Values above INT64_MAX are clamped, since a plain cast could turn a huge number negative and
  // make it fail the minimum checks. 2 gives 2, while 2.0 is a float and gives nullopt.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT64_MAX));
  return it->get<std::int64_t>();
}

// Looks for the first character that is not white space. Empty text and "  " give false; bytes
// that do not decode count as visible.
bool has_visible_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = storage::utf8::decode(text, pos);
    if (!c || !storage::utf8::is_white_space(*c)) return true;
  }
  return false;
}

Result<fs::path> component_data_dir(const platform::Shell& shell) {
  auto data_dir = shell.app_data_dir();
  if (!data_dir) return fail(other("无法获取 Python 组件目录: " + data_dir.error()));
  return *data_dir;
}

Result<std::optional<InstalledPythonComponent>> installed_for_app(const platform::Shell& shell,
                                                                  std::string_view component) {
  auto data_dir = component_data_dir(shell);
  if (!data_dir) return fail(data_dir.error());
  return installed_component_in_dir(*data_dir, component, pr::kPlatformKey);
}

// One lock per component name for the life of the process.
runtime::AsyncMutex& component_update_lock(const std::string& component) {
  // This mutex covers only the map lookup and is released on return; the caller then waits on the
  // AsyncMutex. Entries are never erased, so the returned reference stays valid.
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<runtime::AsyncMutex>> locks;
  std::lock_guard held(guard);
  auto& lock = locks[component];
  if (!lock) lock = std::make_unique<runtime::AsyncMutex>();
  return *lock;
}

// An installed value of false means the component was already current, not that the update failed.
PythonComponentUpdateStatus update_status(std::string component, std::string version, bool installed) {
  return PythonComponentUpdateStatus{std::move(component), std::move(version), std::string(pr::kPlatformKey),
                                     installed};
}

}  // namespace

std::string_view default_python_path() { return "python"; }
std::string_view default_doc_ai_module() { return "orvane_doc_ai"; }

Result<void> read_json(const nlohmann::json& value, ComponentManifest& out) {
  auto r = util::FieldReader::lenient(value, "struct ComponentManifest", kManifestFields);
  if (!r) return fail(r.error());
  auto components = r->required<nlohmann::json>("components");
  if (!components) return fail(components.error());
  auto read = pr::read_map<ComponentEntry>(*components, read_entry);
  if (!read) return fail(read.error());
  // Assigned only once every read has succeeded, so a refused manifest leaves the output
  // untouched.
  out.components = std::move(*read);
  return {};
}

nlohmann::ordered_json to_json(const PythonComponentUpdateStatus& s) {
  return util::record_json(s, util::JsonKeys::Snake);
}

// Accepts ASCII identifiers joined by single dots. "orvane_doc_ai" is one part and passes. In
// "a..b" the second part is empty and in "a." the last one is, so both are refused, as are "1a"
// for its first character and "a-b" for the hyphen.
bool is_safe_python_module_name(std::string_view name) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (name.empty()) return false;
  std::size_t start = 0;
  while (true) {
    auto end = name.find('.', start);
    std::string_view part = name.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || !letter(part.front())) return false;
    for (char c : part)
      if (!letter(c) && !digit(c)) return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// Both the installer and the lookups build the folder here, so a change of layout must stay in
// this one place. "doc-ai" gives runtimes/python/components/doc-ai followed by the platform key.
fs::path component_target_dir(const fs::path& data_dir, std::string_view component, std::string_view platform_key) {
  return data_dir / "runtimes" / "python" / "components" / std::string(component) / std::string(platform_key);
}

// A missing file, invalid JSON and a record of the wrong shape all give nullopt, so a damaged
// record looks the same as no installation. The content is not compared with the folder it lies
// in; installed_component_in_dir does that.
std::optional<InstalledComponentMetadata> read_component_metadata(const fs::path& data_dir, std::string_view component,
                                                                  std::string_view platform_key) {
  auto text = util::read_whole_file(component_target_dir(data_dir, component, platform_key) / "component.json");
  if (!text) return std::nullopt;
  auto value = util::parse_strict(*text);
  if (!value) return std::nullopt;
  auto m = util::read_record<InstalledComponentMetadata>(
      *value, {.expected = "struct InstalledComponentMetadata", .form = util::JsonForm::ObjectOrFullArray,
               .keys = util::JsonKeys::Snake});
  if (!m) return std::nullopt;
  return std::move(*m);
}

// Gives the recorded version only and does not look at the component's files, which is why the
// update pairs it with installed_component_in_dir.
std::optional<std::string> installed_component_version(const fs::path& data_dir, std::string_view component,
                                                       std::string_view platform_key) {
  auto metadata = read_component_metadata(data_dir, component, platform_key);
  if (!metadata) return std::nullopt;
  return metadata->version;
}

std::optional<InstalledPythonComponent> installed_component_in_dir(const fs::path& data_dir,
                                                                   std::string_view component,
                                                                   std::string_view platform_key) {
  auto m = read_component_metadata(data_dir, component, platform_key);
  // The record must name the component and platform whose folder it was found in, so a folder
  // copied to another place is not accepted.
  if (!m || m->component != component || m->target != platform_key) return std::nullopt;
  // Checked again on each lookup because component.json may have changed since installation. It
  // must come before the join below: joining an absolute path would drop the component folder
  // altogether.
  if (!pr::is_safe_relative_path(m->python_path) || !is_safe_python_module_name(m->module)) return std::nullopt;
  const fs::path python = component_target_dir(data_dir, component, platform_key) / m->python_path;
  std::error_code ec;
  // The record alone does not prove an installation; the Python path has to exist as well. A
  // failed query counts as missing.
  if (!fs::exists(python, ec)) return std::nullopt;
  return InstalledPythonComponent{m->component, m->version, std::string(platform_key), python, m->module};
}

// Fills the staging folder and leaves its removal on failure to the caller. The record is written
// last, once the unpacked tree is known to hold the Python path.
Result<void> install_component_archive_inner(const fs::path& staging, const std::string& archive,
                                             std::string_view component, const std::string& version,
                                             std::string_view platform_key, const ComponentPlatform& platform) {
  if (auto unpacked = pr::unpack_checked_tar_gz(archive, staging); !unpacked) {
    auto message = unpack_message(unpacked.error());
    // Refused archive content has a message of its own; an empty message marks the other faults,
    // whose detail becomes an I/O error.
    return fail(message.empty() ? io_error(unpacked.error().detail) : other(std::move(message)));
  }
  std::error_code ec;
  if (!fs::exists(staging / platform.python_path, ec))
    return fail(other("Python 组件包缺少 Python 路径: " + platform.python_path));
  nlohmann::ordered_json record;
  record["component"] = component;
  record["version"] = version;
  record["target"] = platform_key;
  record["python_path"] = platform.python_path;
  record["module"] = platform.module;
  record["sha256"] = util::ascii_lower(platform.sha256);
  record["signature"] = platform.signature;
  auto text = pr::pretty(record);
  if (!text) return fail(other("Python 组件元数据写入失败: " + text.error()));
  return pr::write_text_file(staging / "component.json", *text);
}

// All checks on the archive and its manifest entry come before the first change on disk, so a
// refused archive leaves the installed component as it was. The staging path is fixed per
// component and platform, so two installs of the same one must not overlap;
// update_python_component ensures this with its lock.
Result<void> install_component_archive(const fs::path& data_dir, std::string_view component,
                                       const std::string& version, std::string_view platform_key,
                                       const ComponentPlatform& platform, const std::string& archive) {
  // The size comes first because it costs nothing, whereas the digest reads the whole archive.
  if (archive.size() != platform.size) return fail(other("Python 组件大小校验失败"));
  // Lowering the manifest's digest lets one written in capitals match too.
  if (util::sha256_hex(archive) != util::ascii_lower(platform.sha256)) return fail(other("Python 组件 SHA256 校验失败"));
  if (pr::is_blank(platform.signature)) return fail(other("Python 组件缺少签名"));
  if (auto verified = pr::verify_archive_signature("Python 组件", platform.signature, archive); !verified)
    return fail(other(verified.error()));
  if (!pr::is_safe_relative_path(platform.python_path)) return fail(other("Python 组件 Python 路径不安全"));
  if (!is_safe_python_module_name(platform.module)) return fail(other("Python 组件模块名不安全"));

  const fs::path target = component_target_dir(data_dir, component, platform_key);
  // The suffix is added to the path's text, which makes the staging folder a sibling of the
  // target. Using the / operator would put it inside the folder that is removed before the rename.
  const fs::path staging = target.string() + ".staging";
  std::error_code ec;
  // Clears what an interrupted install may have left, so old files cannot mix with the new ones.
  // Removing a path that does not exist is not an error.
  fs::remove_all(staging, ec);
  if (!ec) fs::create_directories(staging, ec);
  if (ec) return fail(OrvaneError::io(ec, staging.string()));
  if (auto inner = install_component_archive_inner(staging, archive, component, version, platform_key, platform);
      !inner) {
    // A failed clean-up is ignored here, so the caller gets the reason the install failed; the
    // next install clears the folder anyway.
    fs::remove_all(staging, ec);
    return inner;
  }
  // The old folder has to go first, since a rename cannot replace a directory that has entries. If
  // the removal fails, the rename is skipped and that error is returned.
  fs::remove_all(target, ec);
  if (!ec) fs::rename(staging, target, ec);
  if (ec) return fail(OrvaneError::io(ec, target.string()));
  return {};
}

// Everything the manifest can rule out is checked before the archive is downloaded: an unknown
// component, an application that is too old, a missing platform and a blank signature.
runtime::Task<Result<PythonComponentUpdateStatus>> update_python_component(const platform::Shell& shell,
                                                                           runtime::Runtime& rt,
                                                                           std::string component) {
  auto locking = component_update_lock(component).lock();
  // Held until the coroutine ends, across the download and the install. A second caller for the
  // same component waits here, then normally finds the new version installed and returns without
  // downloading.
  auto guard = co_await std::move(locking);
  http::Client client;
  auto candidates = download_mirrors::manifest_url_candidates(kManifestVariable, kManifestPath);
  auto fetching =
      download_mirrors::fetch_json_from_candidates<ComponentManifest>(client, std::move(candidates), pr::request_timeout());
  auto manifest = co_await std::move(fetching);
  if (!manifest) co_return fail(other("Python 组件 manifest 下载失败: " + manifest.error()));
  auto found = manifest->components.find(component);
  if (found == manifest->components.end()) co_return fail(other("Python 组件 manifest 缺少 " + component));
  const ComponentEntry& entry = found->second;
  if (!app_version_satisfies(app::version(), entry.min_app_version))
    co_return fail(other(component + " 组件需要 Orvane " + entry.min_app_version + " 或更新版本"));
  auto platform = entry.platforms.find(std::string(pr::kPlatformKey));
  if (platform == entry.platforms.end())
    co_return fail(other(component + " 组件缺少平台: " + std::string(pr::kPlatformKey)));
  if (pr::is_blank(platform->second.signature)) co_return fail(other(component + " 组件缺少签名"));
  auto data_dir = component_data_dir(shell);
  if (!data_dir) co_return fail(data_dir.error());
  // Versions are compared for equality, not order, so any difference from the manifest leads to an
  // install, even when the manifest names a lower version. The second condition repairs an
  // installation whose record has the right version but whose Python path is gone.
  if (installed_component_version(*data_dir, component, pr::kPlatformKey) == entry.version &&
      installed_component_in_dir(*data_dir, component, pr::kPlatformKey))
    co_return update_status(component, entry.version, false);

  auto archive_candidates = download_mirrors::artifact_url_candidates(platform->second.url);
  // Left at its defaults; size, digest and signature are checked against the manifest entry in
  // install_component_archive.
  download_mirrors::ByteExpectation expectation;
  auto downloading = download_mirrors::fetch_bytes_from_candidates(client, std::move(archive_candidates),
                                                                   pr::archive_timeout(), expectation, pr::request_timeout());
  auto archive = co_await std::move(downloading);
  if (!archive) co_return fail(other(component + " 组件下载失败: " + archive.error().text));
  // Hashing and unpacking block, so they run off the coroutine's own thread. The closure owns
  // copies of the manifest values and takes over the archive bytes, so it does not depend on this
  // frame.
  auto installing = runtime::on_blocking(rt, [dir = *data_dir, component, version = entry.version,
                                              chosen = platform->second, bytes = std::move(*archive)]() {
    return install_component_archive(dir, component, version, pr::kPlatformKey, chosen, bytes);
  });
  if (auto installed = co_await std::move(installing); !installed) co_return fail(installed.error());
  co_return update_status(component, entry.version, true);
}

// Two levels of result: an error means the data directory could not be found, an empty optional
// means no usable installation.
Result<std::optional<InstalledPythonComponent>> installed_doc_ai_component(const platform::Shell& shell) {
  return installed_for_app(shell, kDocAi);
}

Result<std::optional<InstalledPythonComponent>> installed_doc_ai_ocr_component(const platform::Shell& shell) {
  return installed_for_app(shell, kDocAiOcr);
}

Result<bool> installed_doc_ai_pdfium_ready(const platform::Shell& shell) {
  auto doc_ai = installed_doc_ai_component(shell);
  if (!doc_ai) return fail(doc_ai.error());
  if (!*doc_ai) return false;
  auto engines = engines_of(**doc_ai);
  // Later schemas only add entries (the Office writers came with 2), so a newer
  // component still carries PDFium.
  if (!engines) return false;
  auto schema = integer(*engines, "schemaVersion");
  // A missing or non-integer schemaVersion counts as not ready, and so does an engines file that
  // is not an object.
  if (!schema || *schema < 1) return false;
  auto pdf = engines->find("pdf");
  auto pymupdf = engines->find("pymupdfIncluded");
  // The PyMuPDF flag must be present and false; leaving it out is not read as false.
  return pdf != engines->end() && *pdf == "pdfium" && pymupdf != engines->end() && pymupdf->is_boolean() &&
         !pymupdf->get<bool>();
}

// Needs both the declaration in the engines file and the package folders on disk, so neither a
// stale declaration nor an undeclared package passes. Schema 2 is the lowest accepted.
bool doc_ai_office_packages_ready(const InstalledPythonComponent& doc_ai) {
  auto engines = engines_of(doc_ai);
  if (!engines || !engines->is_object()) return false;
  auto writers = engines->find("officeWriters");
  if (writers == engines->end() || !writers->is_object()) return false;
  auto schema = integer(*engines, "schemaVersion");
  if (!schema || *schema < 2) return false;
  // These are file kinds, whereas the loop below uses package folder names, so xlsx pairs with
  // openpyxl. A writer entry may hold any text that is not blank; it is not compared with the
  // package.
  for (const char* kind : {"docx", "xlsx", "pptx"}) {
    auto writer = writers->find(kind);
    if (writer == writers->end() || !writer->is_string() || !has_visible_text(writer->get<std::string>()))
      return false;
  }
  for (const char* package : {"docx", "openpyxl", "pptx"})
    if (!folder_at(doc_ai.python_path / package)) return false;
  return true;
}

Result<bool> installed_doc_ai_office_packages_ready(const platform::Shell& shell) {
  auto doc_ai = installed_doc_ai_component(shell);
  if (!doc_ai) return fail(doc_ai.error());
  // A component that is not installed gives false rather than an error, which lets the warm-up go
  // on to install it.
  return *doc_ai && doc_ai_office_packages_ready(**doc_ai);
}

Result<bool> installed_doc_ai_ocr_models_ready(const platform::Shell& shell) {
  auto ocr = installed_doc_ai_ocr_component(shell);
  if (!ocr) return fail(ocr.error());
  if (!*ocr) return false;
  const fs::path models = (*ocr)->python_path / "models";
  // Both model folders need at least one entry. Their content is not examined, so a partly filled
  // folder also counts as ready here.
  return has_entry(models / "docling") && has_entry(models / "paddleocr");
}

}  // namespace orvane::python_components
