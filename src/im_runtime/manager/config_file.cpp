/*
 * Converts between the connector's TOML and account options as JSON, and writes the resulting file
 * to disk. On the way in, the platform's options table is looked up and split into public options
 * and secrets. On the way out, the public options are rendered again beneath lines that name
 * environment variables in place of the secrets. The text is built whole in memory before the file
 * writer swaps it into place.
 */
#include "im_runtime/manager/config_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <span>

#include "util/toml_json.hpp"
#include "util/utf8.hpp"
#include "util/uuid.hpp"

namespace orvane::im_runtime::manager {

namespace {

using nlohmann::json;

// ASCII letters, digits, "_" and "-" may stand unquoted in TOML. An empty key may not, so toml_key
// writes it as "".
bool is_bare_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string toml_key(std::string_view key) { return is_bare_key(key) ? std::string(key) : toml_string(key); }

// Keys that split_platform_options moves out of the public options. Keep them in step with
// secret_reference_lines, which writes the same keys back as references.
std::span<const std::string_view> secret_keys(types::ImPlatform platform) {
  static constexpr std::string_view kWeChat[] = {"token"};
  static constexpr std::string_view kLark[] = {"app_id", "app_secret"};
  switch (platform) {
    case types::ImPlatform::WeChat: return kWeChat;
    case types::ImPlatform::Lark: return kLark;
    default: return {};
  }
}

// The "${...}" stays literal in the file; no value is filled in here.
std::string_view secret_reference_lines(types::ImPlatform platform) {
  switch (platform) {
    case types::ImPlatform::WeChat: return "token = \"${ORVANE_CC_WEIXIN_TOKEN}\"\n";
    case types::ImPlatform::Lark:
      return "app_id = \"${ORVANE_CC_FEISHU_APP_ID}\"\napp_secret = \"${ORVANE_CC_FEISHU_APP_SECRET}\"\n";
    default: return "";
  }
}

// The default argument reads errno at the call, so a caller that cleans up first must save errno
// and pass it.
OrvaneError io_error(std::string context, int err = errno) {
  return OrvaneError::io(std::error_code(err, std::system_category()), std::move(context));
}

}  // namespace

std::string path_text(const std::filesystem::path& path) { return util::to_valid_utf8(path.native()); }

std::string toml_string(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up are not taken for negative control values; they
    // are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out += '"';
  return out;
}

void append_toml_options(std::string& out, const json& options) {
  if (!options.is_object()) return;
  // nlohmann's object keeps its keys in ascending byte order.
  for (const auto& [key, value] : options.items()) {
    // Holds only the value; the key is added once the value is known to be writable, so a skipped
    // option leaves no partial line.
    std::string line;
    if (value.is_string()) {
      line = toml_string(value.get_ref<const std::string&>());
    } else if (value.is_boolean()) {
      line = value.get<bool>() ? "true" : "false";
    } else if (value.is_number()) {
      line = value.dump();
    } else if (value.is_array()) {
      // An empty array keeps this true and is written as [].
      bool all_strings = true;
      for (const auto& element : value) all_strings = all_strings && element.is_string();
      if (!all_strings) continue;
      line = "[";
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (i > 0) line += ", ";
        line += toml_string(value[i].get_ref<const std::string&>());
      }
      line += "]";
    } else {
      continue;
    }
    out += toml_key(key) + " = " + line + "\n";
  }
}

// Searches in file order and takes the first entry of the wanted type; if that entry has no
// options table, the search ends with an error instead of trying later ones. The pointer refers
// into `config`, which must outlive it.
Result<const toml::table*> find_platform_options(const toml::table& config, std::string_view connector_name) {
  const toml::array* projects = config["projects"].as_array();
  if (projects == nullptr) return fail(OrvaneError::config("im_runtime_setup_project_missing"));
  for (const auto& project : *projects) {
    const toml::table* table = project.as_table();
    if (table == nullptr) continue;
    const auto name = (*table)["name"].value<std::string>();
    if (!name || *name != "orvane") continue;
    const toml::array* platforms = (*table)["platforms"].as_array();
    if (platforms == nullptr) continue;
    for (const auto& entry : *platforms) {
      const toml::table* platform = entry.as_table();
      if (platform == nullptr) continue;
      const auto type = (*platform)["type"].value<std::string>();
      if (!type || *type != connector_name) continue;
      const toml::table* options = (*platform)["options"].as_table();
      if (options == nullptr) return fail(OrvaneError::config("im_runtime_setup_options_missing"));
      return options;
    }
  }
  return fail(OrvaneError::config("im_runtime_setup_platform_missing"));
}

Result<std::pair<json, json>> split_platform_options(types::ImPlatform platform, const toml::table& options) {
  const auto secrets_of = secret_keys(platform);
  json public_options = json::object();
  json secrets = json::object();
  for (const auto& [key, node] : options) {
    const std::string name(key.str());
    json value = util::toml_to_json(node);
    bool secret = false;
    for (auto secret_key : secrets_of) secret = secret || secret_key == name;
    if (!secret) {
      public_options[name] = std::move(value);
      continue;
    }
    // A credential that is present must be a non-empty string. One bad value fails the whole
    // split, so no partial result is returned.
    if (!value.is_string() || value.get_ref<const std::string&>().empty())
      return fail(OrvaneError::config("im_runtime_setup_credentials_missing"));
    secrets[name] = std::move(value);
  }
  return std::pair{std::move(public_options), std::move(secrets)};
}

// The order of the blocks carries meaning: in TOML a key belongs to the last header above it. The
// top-level keys therefore precede [log], and each agent, display and platform table attaches to
// the "orvane" project opened before it.
std::string managed_config_text(const ConfigPaths& paths, const std::vector<types::ImAccountSummary>& accounts) {
  std::string out;
  out += "language = \"zh\"\n";
  out += "data_dir = " + toml_string(path_text(paths.data_dir)) + "\n";
  out += "max_attachment_size_mb = 100\n";
  out += "\n[log]\nlevel = \"info\"\n";
  out += "\n[management]\nenabled = false\n";
  out += "\n[[projects]]\nname = \"orvane\"\n";
  out += "disabled_commands = [\"shell\", \"restart\", \"upgrade\", \"commands\", \"cron\", \"timer\", \"relay\"]\n";
  out += "\n[projects.agent]\ntype = \"acp\"\n";
  out += "\n[projects.agent.options]\n";
  out += "work_dir = " + toml_string(path_text(paths.home_dir)) + "\n";
  out += "cmd = \"node\"\n";
  out += "args = [" + toml_string(path_text(paths.adapter_script)) + "]\n";
  out += "display_name = \"Orvane\"\n";
  out += "mode = \"default\"\n";
  out += "\n[projects.display]\nmode = \"quiet\"\nthinking_messages = false\ntool_messages = false\n";
  for (const auto& account : accounts) {
    out += "\n[[projects.platforms]]\n";
    out += "type = " + toml_string(types::connector_name(account.platform)) + "\n";
    out += "\n[projects.platforms.options]\n";
    out += secret_reference_lines(account.platform);
    const bool has_options =
        account.platform == types::ImPlatform::WeChat || account.platform == types::ImPlatform::Lark;
    if (has_options && account.config.is_object()) append_toml_options(out, account.config);
  }
  return out;
}

// Readers of `path` see the old content or the new, because the bytes go to a sibling file first
// and rename replaces the name in one step. Each failure after the temporary file exists also
// unlinks it, leaving the old file as it was.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(OrvaneError::io(ec, "创建配置目录"));
  // A fresh UUID keeps concurrent writers apart, and O_EXCL refuses a name that already exists.
  std::string digits = util::new_uuid_v4();
  const std::filesystem::path temp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + digits);
  // O_EXCL with mode 0600 and fchmod: private whatever the umask.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return fail(io_error("创建配置临时文件"));
  auto abandon = [&](std::string context) {
    // Saved first, since close and unlink may overwrite errno.
    const int err = errno;
    ::close(fd);
    ::unlink(temp.c_str());
    return fail(io_error(std::move(context), err));
  };
  if (::fchmod(fd, 0600) != 0) return abandon("设置配置文件权限");
  std::size_t written = 0;
  // write may take fewer bytes than offered: if 600 of 1000 go out, the next round offers the
  // other 400 from offset 600. An interrupted call is repeated from the same offset.
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("写入配置文件");
    written += static_cast<std::size_t>(n);
  }
  // Flushed before the rename, so the final name is not given to data that is still unwritten.
  if (::fsync(fd) != 0) return abandon("刷新配置文件");
  // Does not go through abandon, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(io_error("关闭配置文件", err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail(io_error("替换配置文件", err));
  }
  return {};
}

}  // namespace orvane::im_runtime::manager
