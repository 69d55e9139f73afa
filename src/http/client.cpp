// libcurl behind the client interface. Only the worker thread touches the multi
// handle and the easy handles in it; callers hand transfers over through three
// lists (added, cancelled, resumed) and curl_multi_wakeup. Each transfer keeps
// its response state under its own mutex and at most one waiting coroutine,
// which is posted back to its executor whenever that state moves on.
// A streamed body is queued up to a high-water mark, then the transfer is paused
// until the reader catches up, so a slow reader never buffers a whole stream.
#include "http/client.hpp"

#include <curl/curl.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "runtime/child_process.hpp"

namespace orvane::http {

namespace asio = boost::asio;

namespace {

// Reading stops at this many queued bytes and starts again below half of it, so a transfer near
// the mark doesn't pause and resume for each chunk. Since the check comes before a chunk is added,
// the queue may pass the mark by one chunk: with 1,048,575 bytes queued, the next chunk is still
// taken whole.
constexpr std::size_t kStreamHighWater = 1u << 20;

bool iequals(std::string_view a, std::string_view b) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// Checks methods and header names before they go into the request head. Empty text fails, as do
// spaces, colons and control characters, which would change how the line is parsed.
bool is_token(std::string_view text) {
  static constexpr std::string_view kExtra = "!#$%&'*+-.^_`|~";
  return !text.empty() && std::ranges::all_of(text, [](unsigned char c) {
    return std::isalnum(c) || kExtra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view text) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it. A CR or LF in a value would start a new header line.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Line ends are cut at the back only, which is enough for curl's header lines: "\r\n" becomes
// empty, and on_header takes that as the end of the head.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The URL as it may appear in errors and logs (no user info, no query), plus
// the parts that must never appear there.
struct UrlParts {
  std::string shown;
  std::vector<std::string> secrets;
};

Result<UrlParts> parse_url(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail(OrvaneError::internal("curl_url"));
  UrlParts parts;
  // A part the URL lacks comes back as an empty string, so callers need no separate error path.
  // curl allocates the text, hence the copy before curl_free.
  auto get = [&](CURLUPart part) -> std::string {
    char* value = nullptr;
    if (curl_url_get(u, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
    std::string text(value);
    curl_free(value);
    return text;
  };
  // With no flags set, curl refuses a URL without a scheme. The error text leaves the URL out, as
  // nothing has yet separated its secret parts.
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    curl_url_cleanup(u);
    return fail(OrvaneError::invalid_input("无法解析的 URL"));
  }
  std::string scheme = get(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    curl_url_cleanup(u);
    return fail(OrvaneError::invalid_input(fmt::format("不支持的 URL 协议: {}", scheme)));
  }
  std::string port = get(CURLUPART_PORT);
  parts.shown = fmt::format("{}://{}{}{}", scheme, get(CURLUPART_HOST), port.empty() ? "" : ":" + port,
                            get(CURLUPART_PATH));
  for (CURLUPart secret : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY}) {
    if (std::string s = get(secret); !s.empty()) parts.secrets.push_back(std::move(s));
  }
  curl_url_cleanup(u);
  return parts;
}

void global_init() {
  // Runs once per process, however many engines are built. The Engine constructor calls it before
  // any curl handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Resumes a suspended reader by posting to its own executor.
using Waiter = std::move_only_function<void()>;

void resume(Waiter waiter) {
  if (waiter) waiter();
}

template <typename Handler>
Waiter make_waiter(Handler&& handler) {
  auto ex = asio::get_associated_executor(handler);
  // Posting, rather than calling the handler, means the worker thread never runs coroutine code.
  // The wrapper moves the handler out, so a waiter may be called once.
  return [ex, h = std::forward<Handler>(handler)]() mutable { asio::post(ex, std::move(h)); };
}

// Sorts curl's result into flags callers can test without knowing curl codes. A code not listed
// leaves all flags false, and a body that ended early sets both body and truncated.
FailureClass classify(CURLcode code) {
  FailureClass c;
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: c.timeout = true; break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: c.connect = true; break;
    case CURLE_PARTIAL_FILE: c.body = c.truncated = true; break;
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_WRITE_ERROR:
    case CURLE_HTTP2_STREAM: c.body = true; break;
    case CURLE_BAD_CONTENT_ENCODING: c.decode = true; break;
    default: break;
  }
  return c;
}

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  // The first match wins when a name repeats. The returned view points into the list, so it must
  // not outlive the headers or a change to them.
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Shared between the awaiting coroutine and the worker. Fields from mu downwards are read and
// written under it once the worker has the transfer. The engine's active_ map holds a reference
// while the handle is in the multi handle, so the destructor can't free a handle curl is still
// driving.
struct Transfer {
  // Fixed before the handle reaches the worker.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string request_body;
  std::string method;
  UrlParts url;
  bool streaming = false;
  bool follows_redirects = false;
  std::size_t max_body = 0;
  // curl writes here through CURLOPT_ERRORBUFFER, so the buffer has to live as long as the handle.
  // It starts empty, which lets curl_text fall back to the generic text for the code.
  char error_text[CURL_ERROR_SIZE] = {};

  std::mutex mu;
  int status = 0;
  Headers headers;
  std::string http_version;
  FailureClass failure_class;
  bool head_ready = false;
  std::string body;                // buffered form
  std::deque<std::string> chunks;  // streamed form
  // Bytes held in chunks, kept in step with it by on_body and ResponseStream::next.
  std::size_t queued = 0;
  // Set by on_body when it refuses data and cleared by the reader just before it asks for a
  // resume, so one pause leads to one resume request.
  bool paused = false;
  bool finished = false;
  std::optional<OrvaneError> error;
  Waiter waiter;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The handle goes first because curl keeps pointers to both lists instead of copying them.
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
    if (resolve_list != nullptr) curl_slist_free_all(resolve_list);
  }

  std::string where() const { return fmt::format("{} {}", method, url.shown); }

  // curl's own text, with anything secret from the URL cut out.
  std::string curl_text(CURLcode code) const {
    std::string text = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
    for (const auto& secret : url.secrets)
      for (auto pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos))
        text.replace(pos, secret.size(), "…");
    return text;
  }

  // Called by the worker once curl is done with the transfer (or it is dropped).
  void finish(std::optional<OrvaneError> failure) {
    // The waiter is taken out under the lock but called after it is released, so the woken
    // coroutine, perhaps already running on another thread, doesn't find mu still held.
    Waiter w;
    {
      std::lock_guard lk(mu);
      // The first end counts. A transfer refused at shutdown may be finished by the caller and
      // again by the worker, and the second call must change nothing.
      if (finished) return;
      finished = true;
      // An error already stored is kept: when on_body rejects an oversized body, its message is
      // more exact than the write error curl then reports.
      if (!error && failure) error = std::move(failure);
      if (!error) {
        long code = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
        if (status == 0) status = static_cast<int>(code);
        // On success the head counts as ready even if no body came, so after finish either
        // head_ready or error is set. Client::open relies on that when it reads the error.
        head_ready = true;
      }
      w = std::exchange(waiter, nullptr);
    }
    resume(std::move(w));
  }

  // Takes mu itself, so it must run before finish and not under the lock. That order also puts
  // failure_class in place before the waiter wakes.
  OrvaneError failure_of(CURLcode code) {
    {
      std::lock_guard lk(mu);
      failure_class = classify(code);
    }
    if (code == CURLE_OPERATION_TIMEDOUT)
      return OrvaneError::timeout(fmt::format("HTTP 请求超时 ({}): {}", where(), curl_text(code)));
    return OrvaneError::other(fmt::format("HTTP 请求失败 ({}): {}", where(), curl_text(code)));
  }
};

namespace {

// "HTTP/2 200 OK" gives "HTTP/2.0"; "HTTP/1.1 200 OK" stays "HTTP/1.1".
std::string version_of_status_line(std::string_view line) {
  std::string version(line.substr(0, line.find(' ')));
  while (!version.empty() && (version.back() == '\r' || version.back() == '\n')) version.pop_back();
  // HTTP/2 status lines carry no minor version; adding one gives callers a single "HTTP/x.y" form.
  if (version.find('.') == std::string::npos) version += ".0";
  return version;
}

// curl calls this on the worker, one header line at a time, the status line and the closing blank
// line included. Returning anything but the full length would make curl abort the transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  std::string_view line(data, total);
  Waiter w;
  {
    std::lock_guard lk(t->mu);
    if (t->head_ready) return total;  // trailers
    if (line.starts_with("HTTP/")) {
      // A new head: an interim answer or a redirect came before.
      t->headers.clear();
      t->status = 0;
      t->http_version = version_of_status_line(line);
      // Three characters after the space are parsed, so the length check keeps from_chars inside
      // the line. If they aren't a number, status stays 0 and finish asks curl for the code.
      if (auto sp = line.find(' '); sp != std::string_view::npos && line.size() >= sp + 4)
        std::from_chars(line.data() + sp + 1, line.data() + sp + 4, t->status);
      return total;
    }
    line = trim(line);
    if (line.empty()) {
      // Heads that another head will follow don't wake the reader: 1xx answers, and 3xx with a
      // Location when redirects are followed. With max_redirects at 0 a 302 is the final answer
      // and is handed over as it is.
      const bool interim = t->status / 100 == 1 ||
                           (t->follows_redirects && t->status / 100 == 3 && find_header(t->headers, "location"));
      if (!interim) {
        t->head_ready = true;
        w = std::exchange(t->waiter, nullptr);
      }
    } else if ((data[0] == ' ' || data[0] == '\t') && !t->headers.empty()) {
      // A line that starts with a space or tab continues the header before it. The test uses
      // data[0] because trim has already removed that space from line.
      t->headers.back().value += ' ';
      t->headers.back().value += line;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    }
  }
  resume(std::move(w));
  return total;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  Waiter w;
  {
    std::lock_guard lk(t->mu);
    if (!t->streaming) {
      // The limit is inclusive: with a limit of 100 and 90 bytes held, 10 more are accepted and 11
      // are refused. Returning 0 makes curl end the transfer with a write error, while the message
      // stored here is the one reported.
      if (t->body.size() + total > t->max_body) {
        t->error = OrvaneError::invalid_input(
            fmt::format("HTTP 响应体超过 {} 字节上限 ({})", t->max_body, t->where()));
        return 0;
      }
      t->body.append(data, total);
      return total;
    }
    // Must be checked before anything is stored: curl delivers a paused chunk again, so keeping
    // part of it here would duplicate data.
    if (t->queued >= kStreamHighWater) {
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again on resume
    }
    t->chunks.emplace_back(data, total);
    t->queued += total;
    t->head_ready = true;
    w = std::exchange(t->waiter, nullptr);
  }
  resume(std::move(w));
  return total;
}

// A connection's socket, close-on-exec from the start, as curl would open it otherwise.
curl_socket_t open_cloexec_socket(void*, curlsocktype, curl_sockaddr* address) {
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Turns a request into a configured handle without starting it. Bad input is refused before a
// handle exists, and on later failures the Transfer destructor frees whatever was built so far.
Result<std::shared_ptr<Transfer>> make_transfer(Request&& r, bool streaming) {
  auto url = parse_url(r.url);
  if (!url) return fail(url.error());
  if (!is_token(r.method)) return fail(OrvaneError::invalid_input("非法的 HTTP 方法"));
  for (const auto& h : r.headers)
    if (!is_token(h.name) || !is_field_value(h.value))
      return fail(OrvaneError::invalid_input(fmt::format("非法的 HTTP 请求头: {}", h.name)));

  auto t = std::make_shared<Transfer>();
  t->easy = curl_easy_init();
  if (t->easy == nullptr) return fail(OrvaneError::internal("curl_easy_init"));
  t->method = r.method;
  t->url = std::move(*url);
  t->streaming = streaming;
  t->max_body = r.max_body_bytes;
  // Must agree with CURLOPT_FOLLOWLOCATION below, as on_header uses it to tell whether a redirect
  // head is final.
  t->follows_redirects = r.max_redirects > 0;
  // The body is moved out of the request, so the code below has to look at t->request_body and not
  // r.body.
  t->request_body = std::move(r.body);

  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
  // Without this curl may use signals for name lookup timeouts, which doesn't work in a process
  // with several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &open_cloexec_socket);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect never leaves TLS once the request began on it.
  const bool tls = r.url.size() >= 8 && std::equal(r.url.begin(), r.url.begin() + 8, "https://", [](char a, char b) {
                     return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, tls ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  // A raw pointer is enough: the transfer owns the handle, and active_ keeps the transfer alive
  // while callbacks can run.
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // This limit covers the whole transfer, a streamed body included, and curl takes 0 as no limit.
  // A long stream needs it at 0 or large, with stall_timeout to catch silence.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
  if (r.stall_timeout.count() > 0) {
    // Whole seconds only: curl measures the stall in seconds.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // Rounded up, so 1,500 ms becomes 2 s and 1 ms becomes 1 s; rounding down would give 0, which
    // turns the check off.
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>((r.stall_timeout.count() + 999) / 1000));
  }
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (r.proxy) {
    curl_easy_setopt(e, CURLOPT_PROXY, r.proxy->c_str());
    if (auto at = r.proxy->rfind('@'); at != std::string::npos) {
      auto start = r.proxy->find("://");
      start = start == std::string::npos || start > at ? 0 : start + 3;
      t->url.secrets.push_back(r.proxy->substr(start, at - start));
    }
  }
  if (r.pinned) {
    // Builds curl's "host:port:address,address" form, which makes it connect to these addresses
    // instead of looking the host up. An address with a colon is IPv6 and goes in brackets, to
    // keep it apart from the separators.
    std::string entry = fmt::format("{}:{}:", r.pinned->host, r.pinned->port);
    for (std::size_t i = 0; i < r.pinned->addresses.size(); ++i) {
      const auto& address = r.pinned->addresses[i];
      if (i) entry += ',';
      entry += address.find(':') != std::string::npos ? "[" + address + "]" : address;
    }
    t->resolve_list = curl_slist_append(nullptr, entry.c_str());
    if (t->resolve_list == nullptr) return fail(OrvaneError::internal("curl_slist_append"));
    curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve_list);
  }
  if (t->follows_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  }

  // POST, PUT and PATCH count as sending a body even when it is empty, so they go out with an
  // explicit length of zero.
  const bool sends_body = !t->request_body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  else if (r.method == "GET" && !sends_body) curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (sends_body) {
    // curl doesn't copy the body, so it stays in the transfer until the handle is gone. Giving the
    // size lets it contain NUL bytes. Setting the fields switches the handle to POST, which is why
    // a GET with a body gets its method put back below.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
  }
  if (r.method != "GET" && r.method != "HEAD" && r.method != "POST")
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
  else if (r.method == "GET" && sends_body)
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");

  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(t->header_list, line.c_str());
    // curl_slist_append returns null on failure and leaves the old list intact, so header_list is
    // replaced only on success and the destructor can still free it.
    if (next != nullptr) t->header_list = next;
    return next != nullptr;
  };
  bool ok = true;
  // curl reads "Name:" as an order to drop that header, and "Name;" as a header to send with an
  // empty value.
  for (const auto& h : r.headers)
    ok = ok && append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  // curl's defaults we do not want: a form content type and a one-second
  // wait on "Expect: 100-continue" for larger bodies.
  if (sends_body && !find_header(r.headers, "content-type")) ok = ok && append("Content-Type:");
  if (!find_header(r.headers, "expect")) ok = ok && append("Expect:");
  if (!ok) return fail(OrvaneError::internal("curl_slist_append"));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
  return t;
}

}  // namespace

// Owns the multi handle and the worker thread that drives it. The callers' lists and stopping_ are
// guarded by mu_, which is released before any curl call or finish, so callbacks that take a
// transfer's own mutex never run under it.
class Engine {
 public:
  Engine() {
    global_init();
    multi_ = curl_multi_init();
    // Its wake-up pair is opened without close-on-exec.
    (void)runtime::close_descriptors_on_exec();
    worker_ = std::thread([this] { run(); });
  }
  ~Engine() {
    shutdown();
    curl_multi_cleanup(multi_);
  }

  void submit(std::shared_ptr<Transfer> t) { post(added_, std::move(t)); }
  void cancel(std::shared_ptr<Transfer> t) { post(cancelled_, std::move(t)); }
  void resume_transfer(std::shared_ptr<Transfer> t) { post(resumed_, std::move(t)); }

  void shutdown() {
    {
      std::lock_guard lk(mu_);
      // Only the first call wakes and joins the worker; the destructor's call is then a no-op if
      // Client has already shut the engine down.
      if (stopping_) return;
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    if (worker_.joinable()) worker_.join();
  }

 private:
  using List = std::vector<std::shared_ptr<Transfer>>;

  void post(List& list, std::shared_ptr<Transfer> t) {
    bool closed;
    {
      std::lock_guard lk(mu_);
      closed = stopping_;
      if (!closed) list.push_back(std::move(t));
    }
    // After shutdown no worker would look at the list, so the transfer is finished here, on the
    // caller's thread. An error is passed, which keeps finish from touching the curl handle.
    if (closed) t->finish(closed_error(*t));
    else curl_multi_wakeup(multi_);
  }

  static OrvaneError closed_error(const Transfer& t) {
    return OrvaneError::other(fmt::format("HTTP 客户端已关闭 ({})", t.where()));
  }

  void drop(const std::shared_ptr<Transfer>& t, OrvaneError why) {
    // A transfer that is no longer active has already ended, so a late cancel does nothing. The
    // caller must hold its own reference, since erasing drops the map's.
    if (active_.erase(t->easy) == 0) return;
    curl_multi_remove_handle(multi_, t->easy);
    t->finish(std::move(why));
  }

  void run() {
    for (;;) {
      List added, cancelled, resumed;
      bool stopping;
      {
        std::lock_guard lk(mu_);
        added.swap(added_);
        cancelled.swap(cancelled_);
        resumed.swap(resumed_);
        // Read under the same lock as the lists: once stopping is seen, post accepts nothing more,
        // so this batch holds the last transfers and none is left waiting.
        stopping = stopping_;
      }
      // Additions come before cancellations, so a transfer submitted and cancelled within one
      // round is found in active_ and properly ended.
      for (auto& t : added) {
        if (curl_multi_add_handle(multi_, t->easy) != CURLM_OK) {
          t->finish(OrvaneError::internal("curl_multi_add_handle"));
          continue;
        }
        active_.emplace(t->easy, t);
      }
      for (auto& t : cancelled) drop(t, OrvaneError::other(fmt::format("HTTP 请求已取消 ({})", t->where())));
      // The transfer may have ended since the reader asked. curl_easy_pause can call on_body at
      // once with the held bytes, which is why no lock is held here.
      for (auto& t : resumed)
        if (active_.contains(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
      if (stopping) {
        while (!active_.empty()) {
          // A copy and not a reference, because drop erases the map entry this came from.
          auto t = active_.begin()->second;
          drop(t, closed_error(*t));
        }
        return;
      }

      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        auto t = std::move(it->second);
        // The result is copied first, as the message is no longer valid once its handle is removed
        // from the multi handle.
        const CURLcode code = msg->data.result;
        active_.erase(it);
        curl_multi_remove_handle(multi_, t->easy);
        t->finish(code == CURLE_OK ? std::nullopt : std::optional(t->failure_of(code)));
      }
      // Sleeps until there is socket activity, a curl timer is due, a wake-up comes or a second
      // has passed. A wake-up sent before this call isn't lost; it makes the poll return at once.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  std::mutex mu_;
  List added_, cancelled_, resumed_;
  bool stopping_ = false;
  std::thread worker_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;  // worker only
};

namespace {

// Suspends until `ready` holds for the transfer. Cancelling the awaiting
// operation cancels the transfer, whose end then wakes us.
template <typename Ready>
runtime::Task<void> wait_for(const std::shared_ptr<Engine>& engine, const std::shared_ptr<Transfer>& t, Ready ready) {
  // A wake-up means the state moved on, not that ready holds: a buffered send is also woken when
  // the head is complete and then has to wait again for the end.
  for (;;) {
    {
      std::lock_guard lk(t->mu);
      if (ready(*t)) co_return;
    }
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          if (slot.is_connected())
            slot.assign([weak = std::weak_ptr<Engine>(engine), t](asio::cancellation_type) {
              if (auto e = weak.lock()) e->cancel(t);
            });
          std::unique_lock lk(t->mu);
          // Checked again under the lock that guards waiter. The worker may have finished the
          // transfer since the check above, and a waiter stored after that last wake-up would
          // never be called.
          if (ready(*t)) {
            lk.unlock();
            resume(make_waiter(std::move(handler)));
            return;
          }
          t->waiter = make_waiter(std::move(handler));
        },
        asio::use_awaitable);
  }
}

}  // namespace

// Takes a copy of the head, so the stream's status and headers can be read without the transfer's
// lock.
ResponseStream::ResponseStream(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> transfer)
    : engine_(std::move(engine)), transfer_(std::move(transfer)) {
  std::lock_guard lk(transfer_->mu);
  status_ = transfer_->status;
  headers_ = transfer_->headers;
  http_version_ = transfer_->http_version;
}

FailureClass ResponseStream::failure_class() const {
  if (!transfer_) return {};
  std::lock_guard lk(transfer_->mu);
  return transfer_->failure_class;
}

ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;

ResponseStream& ResponseStream::operator=(ResponseStream&& other) noexcept {
  if (this != &other) {
    // The stream being replaced would otherwise go on downloading with no one left to read it.
    cancel();
    engine_ = std::move(other.engine_);
    transfer_ = std::move(other.transfer_);
    status_ = other.status_;
    headers_ = std::move(other.headers_);
    http_version_ = std::move(other.http_version_);
  }
  return *this;
}

ResponseStream::~ResponseStream() { cancel(); }

void ResponseStream::cancel() {
  // A stream that was moved from holds no transfer, so destroying it leaves the request with its
  // new owner.
  if (!transfer_) return;
  {
    std::lock_guard lk(transfer_->mu);
    if (transfer_->finished) return;
  }
  engine_->cancel(transfer_);
}

// Gives one chunk per call, then an empty optional at the end. One call at a time: the transfer
// has room for a single waiter.
runtime::Task<Result<std::optional<std::string>>> ResponseStream::next() {
  if (!transfer_) co_return fail(OrvaneError::internal("HTTP 响应流已移走"));
  co_await wait_for(engine_, transfer_, [](const Transfer& t) { return !t.chunks.empty() || t.finished; });
  std::unique_lock lk(transfer_->mu);
  if (!transfer_->chunks.empty()) {
    std::string chunk = std::move(transfer_->chunks.front());
    transfer_->chunks.pop_front();
    transfer_->queued -= chunk.size();
    // Asks for a resume only if curl was really paused and the queue has fallen below 524,288
    // bytes.
    const bool wake = transfer_->paused && transfer_->queued < kStreamHighWater / 2;
    if (wake) transfer_->paused = false;
    lk.unlock();
    if (wake) engine_->resume_transfer(transfer_);
    co_return chunk;
  }
  // Looked at only when the queue is empty, so data received before a failure is still delivered
  // ahead of the error.
  if (transfer_->error) co_return fail(*transfer_->error);
  co_return std::nullopt;
}

Client::Client() : engine_(std::make_shared<Engine>()) {}

// Streams may still hold the engine, so it is shut down explicitly; their open transfers end with
// an error instead of running on after the client.
Client::~Client() { engine_->shutdown(); }

runtime::Task<Result<Response>> Client::send(Request request) {
  auto engine = engine_;  // the client may go away while we wait
  auto t = make_transfer(std::move(request), false);
  if (!t) co_return fail(t.error());
  engine->submit(*t);
  // Waits for the end and not just the head, so after this the worker no longer changes the
  // transfer and its headers and body can be moved out.
  co_await wait_for(engine, *t, [](const Transfer& x) { return x.finished; });
  std::lock_guard lk((*t)->mu);
  if ((*t)->error) co_return fail(*(*t)->error);
  co_return Response{(*t)->status, std::move((*t)->headers), std::move((*t)->body)};
}

runtime::Task<Result<ResponseStream>> Client::open(Request request) {
  auto engine = engine_;
  auto t = make_transfer(std::move(request), true);
  if (!t) co_return fail(t.error());
  engine->submit(*t);
  co_await wait_for(engine, *t, [](const Transfer& x) { return x.head_ready || x.finished; });
  {
    std::lock_guard lk((*t)->mu);
    // Not ready here means the transfer finished with an error, so error holds a value. A failure
    // after the head is reported by next instead.
    if (!(*t)->head_ready) co_return fail(*(*t)->error);
  }
  co_return ResponseStream(std::move(engine), std::move(*t));
}

}  // namespace orvane::http
