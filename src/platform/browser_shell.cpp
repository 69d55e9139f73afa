#include "platform/browser_shell.hpp"

#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "assets/asset_map.hpp"
#include "http/server.hpp"
#include "logging/logger.hpp"
#include "platform/idle_watch.hpp"
#include "platform/main_thread.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"
#include "platform/shell_plugins.hpp"
#include "platform/shell_protocol.hpp"
#include "util/file_write.hpp"
#include "util/sha256.hpp"

namespace orvane::platform {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace beast_http = beast::http;
using StringRequest = beast_http::request<beast_http::string_body>;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kBrowserShellLogTarget = "orvane::platform::browser";
// Asks the pages to open a web address in the browser that shows them.
constexpr std::string_view kOpenUrlEvent = "shell:open-url";
constexpr std::string_view kSocketPath = "/__shell/ws";
// Asks the pages to draw a save chooser, and tells them it was answered.
constexpr std::string_view kSaveDialogEvent = "shell:save-dialog";
constexpr std::string_view kSaveDialogClosedEvent = "shell:save-dialog-closed";

std::string random_token() {
  std::array<std::uint8_t, 32> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) throw std::runtime_error("no randomness for the shell token");
  return util::to_hex(bytes);
}

bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The value of `key` in the query of a request target, undecoded.
std::string_view query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    auto pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (pair.substr(0, eq) == key && eq != std::string_view::npos) return pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

class StateWindow final : public Window {
 public:
  explicit StateWindow(std::string label) : label_(std::move(label)) {}
  std::string_view label() const override { return label_; }
  std::expected<void, std::string> show() override {
    visible_ = true;
    logging::info(kBrowserShellLogTarget, "主窗口显示", {{"window", label_}});
    return {};
  }
  std::expected<void, std::string> hide() override {
    visible_ = false;
    logging::info(kBrowserShellLogTarget, "主窗口隐藏", {{"window", label_}});
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    if (!visible_) return std::unexpected("window is hidden");
    logging::info(kBrowserShellLogTarget, "主窗口获得焦点", {{"window", label_}});
    return {};
  }
  bool is_visible() const override { return visible_; }

 private:
  std::string label_;
  bool visible_ = false;
};

// The page sockets' event loop, driven by the main loop: it never runs on a
// thread of its own. The main loop polls it when a page socket is ready, when
// a frame is queued, and once a second for its timers (the WebSocket time-outs),
// after the tick's own check.
class PageLoop {
 public:
  using AfterPoll = std::function<void()>;
  using OnTick = std::function<void()>;

  PageLoop(AfterPoll after_poll, OnTick on_tick) : after_poll_(std::move(after_poll)), on_tick_(std::move(on_tick)) {}
  ~PageLoop() { unwatch(tick_); }

  asio::io_context& io() { return io_; }

  bool polling_here() const { return main_thread::is_main_thread() && polling_; }

  // Main thread. Runs the ready handlers; a call from inside one returns at
  // once, as the running poll picks up what it queued. A page that keeps
  // sending gets a share of the main loop, not all of it: past the limit the
  // rest waits behind the loop's other work.
  void poll() {
    if (polling_) return;
    polling_ = true;
    int ran = 0;
    while (ran < kHandlersPerPoll && io_.poll_one() != 0) ++ran;
    polling_ = false;
    after_poll_();
    if (ran == kHandlersPerPoll) main_thread::post([this] { poll(); });
  }

  // GLib takes a source out of its poll set while dispatching it and puts it
  // back after, waking its own loop each time (a write, a read and one more
  // poll per page message); a source that may recurse is left in place, and
  // the guard in poll() already makes a nested call return at once.
  guint watch(int fd, GIOCondition condition) {
    GSource* source = g_unix_fd_source_new(fd, condition);
    g_source_set_callback(source, G_SOURCE_FUNC(&PageLoop::on_fd_ready), this, nullptr);
    g_source_set_can_recurse(source, TRUE);
    const guint id = g_source_attach(source, nullptr);
    g_source_unref(source);
    return id;
  }
  // The timers need the ticks only while a page is connected.
  void tick(bool on) {
    if (on && tick_ == 0) tick_ = g_timeout_add_seconds(1, &PageLoop::on_tick, this);
    if (!on) unwatch(tick_);
  }
  static void unwatch(guint& source) {
    if (source != 0) g_source_remove(source);
    source = 0;
  }

 private:
  static gboolean on_fd_ready(gint, GIOCondition, gpointer self) { return on_ready(self); }
  static gboolean on_ready(gpointer self) {
    static_cast<PageLoop*>(self)->poll();
    return G_SOURCE_CONTINUE;
  }
  static gboolean on_tick(gpointer self) {
    static_cast<PageLoop*>(self)->on_tick_();
    return on_ready(self);
  }

  static constexpr int kHandlersPerPoll = 256;

  asio::io_context io_{1};
  // Polled, never run: without this guard the first poll that finds no work
  // would stop the context for good.
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  AfterPoll after_poll_;
  OnTick on_tick_;
  bool polling_ = false;
  guint tick_ = 0;
};

// Beast's suggested server keep-alive: a ping after half the idle time
// without a read, a time-out after the other half without a frame. The page
// loop's tick keeps it (IdleWatch), as Beast's own timer would re-arm a kernel
// timer on every read; Beast keeps the handshake's and the closing's limit.
const auto kPageTimeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);

websocket::stream_base::timeout beast_page_timeouts() {
  auto timeouts = kPageTimeouts;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  return timeouts;
}

// One connected page. Its socket lives on the main thread's page loop, so a
// page message is read, dispatched and answered there without crossing a
// thread. Frames queued from any thread go out one at a time, in the order of
// the calls.
class PageSession : public std::enable_shared_from_this<PageSession> {
 public:
  PageSession(PageLoop& loop, tcp::socket socket) : loop_(loop), ws_(std::move(socket)) {}
  ~PageSession() { unwatch(); }

  void send(std::string text) {
    {
      std::lock_guard lock(queue_mutex_);
      queue_.push_back(std::move(text));
      if (writing_) return;
      writing_ = true;
    }
    // Inside the page loop its running poll picks the writer up; from
    // anywhere else the writer starts from the main loop, so no page message is
    // handled inside the caller.
    if (loop_.polling_here()) {
      write_next();
    } else {
      main_thread::post([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->start_writing();
      });
    }
  }

  // Main thread, on the page loop: the keep-alive of the read that waits.
  void reading() { idle_.reading(IdleWatch::Clock::now()); }
  void heard() { idle_.heard(); }
  void check_idle(IdleWatch::Clock::time_point now) {
    switch (idle_.check(now)) {
      case IdleWatch::Step::Wait:
        return;
      case IdleWatch::Step::Ping:
        return ping();
      case IdleWatch::Step::TimeOut:
        return close();
    }
  }

  websocket::stream<tcp::socket>& socket() { return ws_; }

  // Main thread: the page loop runs when the socket can be read, and while a
  // write waits for room, when it can be written.
  void watch() {
    if (in_watch_ == 0) in_watch_ = loop_.watch(native_fd(), GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR));
  }
  void unwatch() {
    PageLoop::unwatch(in_watch_);
    PageLoop::unwatch(out_watch_);
  }
  // After the page left: a write still waiting fails now instead of never.
  void close() {
    unwatch();
    boost::system::error_code ignored;
    ws_.next_layer().close(ignored);
  }
  void after_poll() {
    const bool waiting = write_waiting_ || ping_waiting_;
    if (waiting && out_watch_ == 0) out_watch_ = loop_.watch(native_fd(), G_IO_OUT);
    if (!waiting) PageLoop::unwatch(out_watch_);
  }

 private:
  int native_fd() { return ws_.next_layer().native_handle(); }

  void start_writing() {
    write_next();
    loop_.poll();
  }

  // Main thread: writes the next queued frame, and after it the next, until
  // the queue is empty or a write fails.
  void write_next() {
    {
      std::lock_guard lock(queue_mutex_);
      if (queue_.empty()) {
        writing_ = false;
        return;
      }
      writing_text_ = std::move(queue_.front());
      queue_.pop_front();
    }
    ws_.text(true);
    write_waiting_ = true;
    ws_.async_write(asio::buffer(writing_text_), [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
      self->write_waiting_ = false;
      if (!ec) return self->write_next();
      std::lock_guard lock(self->queue_mutex_);
      self->queue_.clear();
      self->writing_ = false;
    });
  }

  void ping() {
    if (ping_waiting_) return;  // the last one has not gone out yet
    ping_waiting_ = true;
    ws_.async_ping({}, [self = shared_from_this()](boost::system::error_code) { self->ping_waiting_ = false; });
  }

  PageLoop& loop_;
  // The bare socket: the stream's own timer keeps the handshake's and the
  // closing's limits, and a time-out layer below it would cost every read and
  // write a pass through its state.
  websocket::stream<tcp::socket> ws_;
  std::mutex queue_mutex_;
  std::deque<std::string> queue_;
  bool writing_ = false;        // a write is scheduled or running; under the mutex
  std::string writing_text_;    // main thread: the frame in flight
  bool write_waiting_ = false;  // main thread: a write is in flight
  bool ping_waiting_ = false;   // main thread: a keep-alive ping is in flight
  IdleWatch idle_{kPageTimeouts.idle_timeout / 2};
  guint in_watch_ = 0;
  guint out_watch_ = 0;
};

class BrowserShell final : public Shell {
 public:
  BrowserShell(asio::io_context& io, ShellHooks hooks, WindowSpec spec, std::string token)
      : io_(io), hooks_(std::move(hooks)), token_(std::move(token)), window_(spec.label) {}

  // The page's assets and its socket's upgrade, on the loopback server with
  // the request limits every local endpoint has. Given a port file, the port
  // of the last start is taken again, so the page's origin and its stored
  // state stay; a new one only when another program holds it.
  std::expected<void, std::string> listen(std::uint16_t port, const std::optional<std::filesystem::path>& port_file) {
    // 0: no port remembered, as no port file holds it.
    const std::uint16_t remembered = port == 0 && port_file ? read_port(*port_file) : 0;
    auto started = start_server(remembered != 0 ? remembered : port);
    if (!started && remembered != 0) started = start_server(0);
    if (!started) return started;
    port_ = server_->port();
    if (port == 0 && port_file && remembered != port_) remember_port(*port_file, port_);
    origin_ = fmt::format("http://127.0.0.1:{}", port_);
    return {};
  }

  std::expected<void, std::string> start_server(std::uint16_t port) {
    http::ServerOptions options;
    options.port = port;
    options.max_body_bytes = 64 * 1024;
    options.idle_timeout = std::chrono::seconds(30);
    options.keep_alive = true;
    auto server = http::Server::start(io_.get_executor(), options,
                                      [this](http::ServerRequest request) { return serve_request(std::move(request)); });
    if (!server) return std::unexpected(server.error().display());
    server_ = std::move(*server);
    return {};
  }

  // The port in the file: its decimal digits alone, 1 to 65535; 0 otherwise.
  static std::uint16_t read_port(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string text;
    if (!std::getline(in, text)) return 0;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535) return 0;
    return static_cast<std::uint16_t>(value);
  }

  // Written whole and private; a failure only costs the next start its
  // port, so it is logged and left.
  static void remember_port(const std::filesystem::path& file, std::uint16_t port) {
    std::error_code ec = util::create_private_directories(file.parent_path());
    if (!ec) ec = util::write_file_replacing(file, std::to_string(port) + "\n", util::Access::Private);
    if (ec) logging::warn(kBrowserShellLogTarget, "无法记住页面端口", {{"port", port}});
  }

  int run() override {
    // Printed once the process is whole (its reopen channel listening too):
    // whoever reads the line may rely on everything a launch sets up.
    std::printf("ORVANE_SHELL_URL=http://127.0.0.1:%u/?token=%s\n", port_, token_.c_str());
    std::fflush(stdout);
    loop_ = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop_);
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    {
      std::lock_guard lock(sessions_mutex_);
      closing_ = true;
      cancel_saves();
    }
    if (hooks_.on_exit) hooks_.on_exit();
    server_.reset();
    return status_;
  }

  Window* window(std::string_view label) override { return label == window_.label() ? &window_ : nullptr; }
  std::expected<void, std::string> show_application() override { return {}; }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    to_pages(shell_protocol::event_message(event, payload));
  }
  void emit_text(std::string_view event, std::string_view payload_text) override {
    to_pages(shell_protocol::event_message_text(event, payload_text));
  }

  void post_to_main(std::function<void()> work) override { main_thread::post(std::move(work)); }

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    return opener::open_path(path);
  }
  // The user's browser is the one showing the page: a web address goes to the
  // connected pages, which open it in a tab of their own (the Google and
  // WeChat sign-ins come back to a loopback or the cloud, not to a window).
  // The system's opener serves only while no page is connected.
  std::expected<void, std::string> open_url(std::string_view url) override {
    if (shell_plugins::is_web_address(url)) {
      std::lock_guard lock(sessions_mutex_);
      if (!sessions_.empty()) {
        const std::string text = shell_protocol::event_message(kOpenUrlEvent, nlohmann::ordered_json{{"url", url}});
        for (const auto& session : sessions_) session->send(text);
        logging::info(kBrowserShellLogTarget, "网页地址已交给浏览器页面", {{"pages", sessions_.size()}});
        return {};
      }
    }
    return opener::open_url(url);
  }

  // Without a display nobody can dismiss a dialog: it is logged and printed
  // for whoever drives the process, and counts as dismissed.
  void message_dialog(std::string_view title, std::string_view text, MessageKind) override {
    logging::info(kBrowserShellLogTarget, "消息对话框", {{"title", title}, {"text", text}});
    nlohmann::json line = {{"title", title}, {"text", text}};
    std::printf("ORVANE_SHELL_DIALOG=%s\n", line.dump().c_str());
    std::fflush(stdout);
  }

  // Without a display the page draws the save chooser: every connected page
  // is sent the request, the first answer counts and the others are told to
  // close theirs; with no page, or once the last one left, it is a cancel.
  // A run without pages scripts the answers instead: ORVANE_HEADLESS_SAVE_ANSWERS
  // names a file with one chosen path per line, taken in order; an empty line,
  // or no line left, is a cancel.
  std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) override {
    if (const char* file = std::getenv("ORVANE_HEADLESS_SAVE_ANSWERS"); file != nullptr && *file != '\0') {
      std::lock_guard lock(dialog_answers_mutex_);
      std::optional<std::filesystem::path> answer;
      if (auto line = next_answer(save_answers_, "ORVANE_HEADLESS_SAVE_ANSWERS"); !line.empty()) answer = line;
      logging::info(kBrowserShellLogTarget, "保存对话框",
                    {{"filters", options.filters.size()}, {"answered", answer.has_value()}});
      return answer;
    }
    return ask_pages(options);
  }

  bool answer_save_dialog(std::uint64_t request, std::optional<std::filesystem::path> chosen) override {
    std::lock_guard lock(sessions_mutex_);
    auto it = pending_saves_.find(request);
    if (it == pending_saves_.end()) return false;
    it->second.set_value(std::move(chosen));
    pending_saves_.erase(it);
    return true;
  }

  // Scripted like the save dialog: ORVANE_HEADLESS_OPEN_ANSWERS names a file
  // with one line per dialog, its chosen paths separated by tabs; an empty
  // line, or no line left, is a cancel.
  std::vector<std::filesystem::path> open_dialog(const OpenDialogOptions& options) override {
    std::lock_guard lock(dialog_answers_mutex_);
    std::vector<std::filesystem::path> chosen;
    const std::string answer = next_answer(open_answers_, "ORVANE_HEADLESS_OPEN_ANSWERS");
    for (std::string_view line = answer; !line.empty();) {
      const auto tab = line.find('\t');
      if (auto part = line.substr(0, tab); !part.empty()) chosen.emplace_back(part);
      line = tab == std::string_view::npos ? std::string_view() : line.substr(tab + 1);
    }
    if (!options.multiple && chosen.size() > 1) chosen.resize(1);
    logging::info(kBrowserShellLogTarget, "打开对话框", {{"directory", options.directory}, {"chosen", chosen.size()}});
    return chosen;
  }

  void exit(int status) override {
    main_thread::post([this, status] {
      status_ = status;
      if (loop_) g_main_loop_quit(loop_);
    });
  }

 private:
  // One event message to every connected page: the last page takes the text
  // itself, so the one page there mostly is gets no copy of a long reply.
  void to_pages(std::string text) {
    std::lock_guard lock(sessions_mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (std::next(it) == sessions_.end()) (*it)->send(std::move(text));
      else (*it)->send(text);
    }
  }

  // The next scripted line of the file the variable names, read on first
  // use; empty for a cancel or when none is left. Caller holds the mutex.
  static std::string next_answer(std::optional<std::deque<std::string>>& answers, const char* variable) {
    if (!answers) {
      answers.emplace();
      if (const char* file = std::getenv(variable); file != nullptr && *file != '\0') {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) answers->push_back(line);
      }
    }
    if (answers->empty()) return {};
    std::string line = std::move(answers->front());
    answers->pop_front();
    return line;
  }

  // The page's answer arrives on the main thread, so only another thread may
  // wait for it.
  std::optional<std::filesystem::path> ask_pages(const SaveDialogOptions& options) {
    if (main_thread::is_main_thread()) {
      logging::error(kBrowserShellLogTarget, "保存对话框不能在主线程上等待页面");
      return std::nullopt;
    }
    std::promise<std::optional<std::filesystem::path>> answer;
    auto chosen = answer.get_future();
    std::uint64_t id = 0;
    {
      std::lock_guard lock(sessions_mutex_);
      if (sessions_.empty() || closing_) {
        logging::info(kBrowserShellLogTarget, "保存对话框没有页面可以显示");
        return std::nullopt;
      }
      id = ++last_save_request_;
      const std::string text = shell_protocol::event_message(kSaveDialogEvent, save_request(id, options));
      for (const auto& session : sessions_) session->send(text);
      pending_saves_.emplace(id, std::move(answer));
    }
    auto result = chosen.get();
    emit(kSaveDialogClosedEvent, nlohmann::ordered_json{{"id", id}});
    logging::info(kBrowserShellLogTarget, "保存对话框", {{"filters", options.filters.size()}, {"answered", result.has_value()}});
    return result;
  }

  static nlohmann::ordered_json save_request(std::uint64_t id, const SaveDialogOptions& options) {
    nlohmann::ordered_json filters = nlohmann::ordered_json::array();
    for (const auto& [name, extensions] : options.filters) filters.push_back({{"name", name}, {"extensions", extensions}});
    return {{"id", id}, {"title", options.title}, {"defaultName", options.default_name}, {"filters", std::move(filters)}};
  }

  // Every save dialog still open counts as cancelled. Caller holds sessions_mutex_.
  void cancel_saves() {
    for (auto& [id, answer] : pending_saves_) answer.set_value(std::nullopt);
    pending_saves_.clear();
  }

  runtime::Task<http::ServerResponse> serve_request(http::ServerRequest request) {
    const std::string_view path = request.path();
    if (path == kSocketPath) co_return open_socket(std::move(request));
    co_return serve_asset(request, path);
  }

  static http::ServerResponse status_only(int status) {
    http::ServerResponse response;
    response.status = status;
    return response;
  }

  http::ServerResponse serve_asset(const http::ServerRequest& request, std::string_view path) {
    if (request.method != "GET" && request.method != "HEAD") return status_only(405);
    auto asset = assets::serve(path);
    if (!asset) return status_only(404);
    http::ServerResponse response;
    response.headers = {{"Content-Type", std::string(asset->content_type)}, {"Cache-Control", "no-store"}};
    if (asset->content_security_policy) response.headers.push_back({"Content-Security-Policy", *asset->content_security_policy});
    response.body = std::move(asset->body);
    return response;
  }

  // The token and the page's own origin, then the upgrade: the socket moves to
  // the main thread's page loop, where its messages are handled.
  http::ServerResponse open_socket(http::ServerRequest request) {
    if (!same_secret(query_value(request.target, "token"), token_)) return status_only(401);
    if (auto origin = request.header("Origin"); origin && *origin != origin_) return status_only(403);
    StringRequest upgrade{beast_http::string_to_verb(request.method), request.target, 11};
    for (const auto& header : request.headers) upgrade.insert(header.name, header.value);
    if (!websocket::is_upgrade(upgrade)) return status_only(400);
    http::ServerResponse response;
    response.upgrade = [this, upgrade = std::move(upgrade)](tcp::socket socket) mutable -> runtime::Task<void> {
      boost::system::error_code rec;
      int fd = socket.release(rec);
      if (rec) co_return;
      main_thread::post([this, fd, request = std::move(upgrade)] {
        tcp::socket page(pages_.io());
        boost::system::error_code ec;
        page.assign(tcp::v4(), fd, ec);
        if (ec) {
          ::close(fd);
          return;
        }
        asio::co_spawn(pages_.io(), serve_page(std::move(page), request), asio::detached);
        pages_.poll();
      });
    };
    return response;
  }

  // Main thread, on the page loop.
  asio::awaitable<void> serve_page(tcp::socket socket, StringRequest request) {
    auto session = std::make_shared<PageSession>(pages_, std::move(socket));
    auto& ws = session->socket();
    ws.set_option(beast_page_timeouts());
    ws.read_message_max(16 * 1024 * 1024);
    ws.auto_fragment(false);  // one frame per message
    // A ping, pong or close inside a read: the page is alive.
    ws.control_callback([raw = session.get()](websocket::frame_type, beast::string_view) { raw->heard(); });
    session->watch();
    pages_.tick(true);
    auto [aec] = co_await ws.async_accept(request, kNoThrow);
    if (!aec) {
      {
        std::lock_guard lock(sessions_mutex_);
        sessions_.insert(session);
      }
      // However the reading ends, a throw included, the session leaves the
      // set and its socket stops being watched: a watched socket nobody reads
      // wakes the main loop without end once the page hangs up.
      try {
        auto reading = read_messages(session);
        co_await std::move(reading);
      } catch (const std::exception& e) {
        logging::error(kBrowserShellLogTarget, "页面会话异常结束", {{"error", e.what()}});
      }
    }
    session->close();
    std::lock_guard lock(sessions_mutex_);
    sessions_.erase(session);
    if (sessions_.empty()) cancel_saves();
    pages_.tick(!sessions_.empty());
  }

  // Until the page leaves or its socket fails.
  asio::awaitable<void> read_messages(std::shared_ptr<PageSession> session) {
    auto& ws = session->socket();
    beast::flat_buffer buffer;
    std::weak_ptr<PageSession> weak = session;
    // A message is read in parts as they come, each part a read of its
    // own for the keep-alive, as Beast's whole-message read does inside.
    constexpr std::size_t kAnySize = 0;
    for (;;) {
      session->reading();
      auto [rec, n] = co_await ws.async_read_some(buffer, kAnySize, kNoThrow);
      (void)n;
      if (rec) co_return;
      if (!ws.is_message_done()) continue;
      const auto data = buffer.cdata();
      shell_protocol::handle_page_message(
          hooks_, std::string_view(static_cast<const char*>(data.data()), data.size()),
          [weak](std::string answer) {
            if (auto s = weak.lock()) s->send(std::move(answer));
          });
      buffer.consume(buffer.size());
    }
  }

  void after_page_poll() {
    std::lock_guard lock(sessions_mutex_);
    for (const auto& session : sessions_) session->after_poll();
  }

  void check_idle_pages() {
    const auto now = IdleWatch::Clock::now();
    std::lock_guard lock(sessions_mutex_);
    for (const auto& session : sessions_) session->check_idle(now);
  }

  asio::io_context& io_;
  ShellHooks hooks_;
  std::unique_ptr<http::Server> server_;
  std::string token_;
  std::string origin_;
  std::uint16_t port_ = 0;
  StateWindow window_;
  std::mutex sessions_mutex_;
  // The save dialogs the pages were asked to draw, under the sessions' mutex.
  std::map<std::uint64_t, std::promise<std::optional<std::filesystem::path>>> pending_saves_;
  std::uint64_t last_save_request_ = 0;
  bool closing_ = false;
  std::mutex dialog_answers_mutex_;
  std::optional<std::deque<std::string>> save_answers_;
  std::optional<std::deque<std::string>> open_answers_;
  PageLoop pages_{[this] { after_page_poll(); }, [this] { check_idle_pages(); }};
  // Declared after the loop, so destroyed before it: the sessions' sockets belong to it.
  std::set<std::shared_ptr<PageSession>> sessions_;
  GMainLoop* loop_ = nullptr;
  int status_ = 0;
};

}  // namespace

std::expected<BrowserShellOptions, std::string> browser_shell_options_from_env() {
  BrowserShellOptions options;
  if (const char* port = std::getenv("ORVANE_SHELL_PORT"); port && *port) {
    std::string_view text(port);
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > 65535)
      return std::unexpected(fmt::format("ORVANE_SHELL_PORT 无效: {}", text));
    options.port = static_cast<std::uint16_t>(value);
  }
  if (const char* token = std::getenv("ORVANE_SHELL_TOKEN"); token && *token) options.token = token;
  if (options.port == 0) {
    if (auto data = paths::app_data_dir()) options.port_file = *data / "headless-shell-port";
  }
  return options;
}

std::expected<std::unique_ptr<Shell>, std::string> create_browser_shell(asio::io_context& io, ShellHooks hooks,
                                                                        WindowSpec spec, BrowserShellOptions options) {
  if (options.token.empty()) options.token = random_token();
  auto shell = std::make_unique<BrowserShell>(io, std::move(hooks), std::move(spec), std::move(options.token));
  if (auto listening = shell->listen(options.port, options.port_file); !listening)
    return std::unexpected("无法监听 127.0.0.1: " + listening.error());
  return shell;
}

}  // namespace orvane::platform
