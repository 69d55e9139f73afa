// An in-process shell for tests: one window kept as state, the main thread as
// a queue the test drains, and every open request recorded.
#pragma once

#include <nlohmann/json.hpp>

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/shell.hpp"

namespace orvane::testing {

class FakeWindow final : public platform::Window {
 public:
  std::string_view label() const override { return "main"; }
  std::expected<void, std::string> show() override {
    if (fail_show) return std::unexpected("show failed");
    visible = true;
    return {};
  }
  std::expected<void, std::string> hide() override {
    visible = false;
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    if (fail_focus) return std::unexpected("focus failed");
    focused = true;
    return {};
  }
  bool is_visible() const override { return visible; }

  bool visible = false, focused = false, fail_show = false, fail_focus = false;
};

class FakeShell : public platform::Shell {
 public:
  int run() override { return 0; }
  platform::Window* window(std::string_view label) override {
    return has_window && label == "main" ? &main_window : nullptr;
  }
  std::expected<void, std::string> show_application() override { return {}; }
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    emit(event, nlohmann::ordered_json(payload));
  }
  void emit(std::string_view event, nlohmann::ordered_json&& payload) override {
    if (on_emit) on_emit(event, payload);
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(event), std::move(payload));
  }
  // Recorded as its text too, and among the events as the page would read it.
  void emit_text(std::string_view event, std::string_view payload_text) override {
    {
      std::lock_guard lock(mutex);
      event_texts.emplace_back(std::string(event), std::string(payload_text));
    }
    emit(event, nlohmann::ordered_json::parse(payload_text));
  }
  void post_to_main(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    main_queue.push_back(std::move(work));
  }
  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    opened_paths.push_back(path);
    if (refuse_paths) return std::unexpected("refused");
    return {};
  }
  std::expected<void, std::string> open_url(std::string_view url) override {
    tried_urls.emplace_back(url);
    if (on_open_url) on_open_url(std::string(url));
    for (const auto& scheme : accepted_schemes)
      if (url.starts_with(scheme + "://")) return {};
    return std::unexpected("no handler");
  }
  void message_dialog(std::string_view title, std::string_view text, platform::MessageKind) override {
    dialogs.emplace_back(std::string(title), std::string(text));
  }
  // Scripted answers are taken first, in order; then save_answer repeats.
  std::optional<std::filesystem::path> save_dialog(const platform::SaveDialogOptions& options) override {
    std::lock_guard lock(mutex);
    save_requests.push_back(options);
    if (save_answers.empty()) return save_answer;
    auto answer = save_answers.front();
    save_answers.pop_front();
    return answer;
  }
  std::vector<std::filesystem::path> open_dialog(const platform::OpenDialogOptions& options) override {
    std::lock_guard lock(mutex);
    open_requests.push_back(options);
    if (open_answers.empty()) return {};
    auto answer = open_answers.front();
    open_answers.pop_front();
    return answer;
  }
  // Every page answer is recorded; `waiting_saves` names the requests that wait.
  bool answer_save_dialog(std::uint64_t request, std::optional<std::filesystem::path> chosen) override {
    std::lock_guard lock(mutex);
    save_page_answers.emplace_back(request, chosen);
    return waiting_saves.erase(request) > 0;
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override {
    if (data_dir.empty()) return std::unexpected("no data dir");
    return data_dir;
  }
  void exit(int status) override { exit_status = status; }

  FakeWindow main_window;
  bool has_window = true;
  bool refuse_paths = false;
  std::vector<std::string> accepted_schemes;
  std::filesystem::path data_dir = "/tmp/orvane-fake-data";
  std::vector<std::filesystem::path> opened_paths;
  std::vector<std::string> tried_urls;
  // Called with each URL handed to the opener, on the caller's thread (a
  // test's stand-in for the browser).
  std::function<void(std::string)> on_open_url;
  // Called with each event as it is emitted, on the emitter's thread (a
  // benchmark's clock on the page's side).
  std::function<void(std::string_view, const nlohmann::ordered_json&)> on_emit;
  std::vector<std::pair<std::string, std::string>> dialogs;
  std::optional<std::filesystem::path> save_answer;
  std::deque<std::optional<std::filesystem::path>> save_answers;
  std::vector<platform::OpenDialogOptions> open_requests;
  std::deque<std::vector<std::filesystem::path>> open_answers;
  std::vector<platform::SaveDialogOptions> save_requests;
  std::set<std::uint64_t> waiting_saves;
  std::vector<std::pair<std::uint64_t, std::optional<std::filesystem::path>>> save_page_answers;
  std::optional<int> exit_status;
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<std::pair<std::string, std::string>> event_texts;  // the events emitted as text, as written
  std::deque<std::function<void()>> main_queue;
};

}  // namespace orvane::testing
