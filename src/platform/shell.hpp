// The web-view shell as the back end sees it: the main window, events to the
// page, the system opener, dialogs, the data directory and the main thread.
// Two implementations: the GTK/WebKit desktop window and the headless browser
// transport; everything above this interface is the same for both.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane::platform {

class Window {
 public:
  virtual ~Window() = default;
  virtual std::string_view label() const = 0;
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  virtual std::expected<void, std::string> set_focus() = 0;
  virtual bool is_visible() const = 0;
};

enum class MessageKind { Info, Warning, Error };

struct SaveDialogOptions {
  std::string title;
  std::string default_name;
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions
};

struct OpenDialogOptions {
  std::string title;
  bool directory = false;  // one folder instead of files
  bool multiple = false;   // several files
};

// The one main window, as the application context fixes it.
struct WindowSpec {
  std::string label = "main";
  std::string title = "Orvane";
  int width = 1280, height = 800;
  int min_width = 960, min_height = 600;
  bool maximized = true;
};

// What the shell calls back into; all on the main thread.
struct ShellHooks {
  // A page command; returns false for an unknown name. `respond(ok, value)`
  // may be called later from any thread, exactly once.
  std::function<bool(std::string command, nlohmann::json args,
                     std::function<void(bool, nlohmann::ordered_json)> respond)>
      on_command;
  // The user asked to close the main window.
  std::function<void()> on_close_requested;
  // The running application was launched again (the reopen run event).
  std::function<void()> on_reopen;
  // The event loop is ending.
  std::function<void()> on_exit;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs the event loop on the calling (main) thread until `exit`; returns the status.
  virtual int run() = 0;

  // The window with this label, or null. Main thread only.
  virtual Window* window(std::string_view label) = 0;
  // Undo an application-level hide. Main thread only.
  virtual std::expected<void, std::string> show_application() = 0;

  // Sends one named event to every page. Any thread.
  virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // The same with a payload its caller gives up, for a shell that keeps it.
  virtual void emit(std::string_view event, nlohmann::ordered_json&& payload) { emit(event, std::as_const(payload)); }
  // The same with the payload's compact JSON text already written, sent as
  // it is: a frequent event then never becomes a tree only to be written out.
  virtual void emit_text(std::string_view event, std::string_view payload_text) = 0;
  // Runs work on the main thread. Any thread.
  virtual void post_to_main(std::function<void()> work) = 0;

  // Hands a path or URL to the system's default handler; a URL whose scheme
  // has no registered application is refused.
  virtual std::expected<void, std::string> open_path(const std::filesystem::path& path) = 0;
  virtual std::expected<void, std::string> open_url(std::string_view url) = 0;

  // Blocks the calling (non-main) thread until the user dismisses the dialog.
  virtual void message_dialog(std::string_view title, std::string_view text, MessageKind kind) = 0;
  // Save dialog; nullopt when the user cancels. Called from a task thread.
  virtual std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) = 0;
  // A page's answer to a save dialog the shell asked it to draw (the headless
  // transport has no window of its own); false when no such dialog waits.
  // Main thread.
  virtual bool answer_save_dialog(std::uint64_t request, std::optional<std::filesystem::path> chosen);
  // File or folder chooser; the chosen absolute paths, none when cancelled.
  // Either thread.
  virtual std::vector<std::filesystem::path> open_dialog(const OpenDialogOptions& options) = 0;

  // The application data directory (neither created nor checked).
  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const;

  // Ends the event loop; the process exits with this status.
  virtual void exit(int status) = 0;
};

}  // namespace orvane::platform
