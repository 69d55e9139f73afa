/*
 * Turns the browser's redirect to the loopback listener into a code, a cancellation or an error
 * message. The listener hands each request head to a judge, which parses it, picks the page to
 * send back and sets an outcome only if the wait should end. The expected state is the one value
 * carried over from the authorization URL, and both codes and errors count only when it matches.
 */
#include "mcp/oauth/callback.hpp"


#include "auth/sign_in.hpp"
#include "auth/unicode_text.hpp"
#include "util/utf8.hpp"

namespace orvane::mcp::oauth {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Kind = CallbackOutcome::Kind;

// Answers requests that are no callback, such as a browser's icon fetch; a 204 leaves the shown
// page in place.
constexpr std::string_view kNoContent = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
constexpr std::string_view kTimedOut = "OAuth 授权超时，请重试。";

// name, raw value of each "&"-separated piece.
template <typename Fn>
void for_each_param(std::string_view query, Fn fn) {
  // For "a=1&b" the calls are ("a", "1") and ("b", ""), after which at is 6, past the size of 5,
  // and the loop ends. An empty query still gives one call with an empty name. Only the first "="
  // splits, so "code=x=y" keeps "x=y" as its value.
  std::size_t at = 0;
  while (at <= query.size()) {
    auto end = query.find('&', at);
    if (end == std::string_view::npos) end = query.size();
    auto piece = query.substr(at, end - at);
    auto eq = piece.find('=');
    if (eq == std::string_view::npos)
      fn(piece, std::string_view());
    else
      fn(piece.substr(0, eq), piece.substr(eq + 1));
    at = end + 1;
  }
}

// The pages are fixed text: nothing from the request is put into the HTML.
std::string answer_for(const CallbackOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::Code: return callback_page(200, "<h2>授权完成</h2><p>已成功授权 Orvane，可以关闭此页面回到应用。</p>");
    case Kind::StateMismatch: return callback_page(400, "<h2>授权校验失败</h2><p>state 不匹配，请回到应用重试。</p>");
    case Kind::Denied:
      return callback_page(
          200, "<h2>已取消授权</h2><p>没有保存新的凭证，原有授权保持不变。可以关闭此页面回到应用。</p>");
    case Kind::Failed: return callback_page(400, "<h2>授权未完成</h2><p>请回到 Orvane 查看提示。</p>");
    case Kind::NotCallback: break;
  }
  return std::string(kNoContent);
}

}  // namespace

std::string url_decode(std::string_view text) { return auth::decode_query_component(text); }

std::optional<std::string> extract_query_param(std::string_view url, std::string_view name) {
  auto question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::optional<std::string> found;
  for_each_param(url.substr(question + 1), [&](std::string_view key, std::string_view value) {
    // The first match wins, so "state=a&state=b" gives "a". A name without a value gives an empty
    // string, not nullopt.
    if (!found && key == name) found = url_decode(value);
  });
  return found;
}

CallbackOutcome parse_callback(std::string_view request, std::string_view expected_state) {
  if (request.empty()) return {};
  auto line = request.substr(0, request.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto pieces = auth::split_white_space(line);
  if (pieces.size() < 2) return {};
  const std::string_view target = pieces[1];
  auto question = target.find('?');
  if (question == std::string_view::npos) return {};

  std::optional<std::string> code, state, error;
  for_each_param(target.substr(question + 1), [&](std::string_view key, std::string_view value) {
    if (key == "code") {
      auto decoded = url_decode(value);
      // A blank code counts as absent. Among repeated parameters the last one wins here, unlike in
      // extract_query_param.
      if (!auth::is_blank(decoded)) code = std::move(decoded);
    } else if (key == "state") {
      state = url_decode(value);
    } else if (key == "error") {
      error = url_decode(value);
    }
  });
  // A missing state is a mismatch, even if the expected one were empty.
  const bool state_matches = state && *state == expected_state;
  // An error takes precedence over a code in the same request. The state is checked first, so a
  // stray request carrying an error cannot end the wait.
  if (error) {
    if (!state_matches) return {Kind::StateMismatch};
    if (*error == "access_denied") return {Kind::Denied};
    return {Kind::Failed, {}, "授权失败: " + *error};
  }
  if (!code) return {};
  if (!state_matches) return {Kind::StateMismatch};
  return {Kind::Code, {std::move(*code), std::move(*state)}};
}

// Any status but 200 is labelled "Bad Request". The fragment is inserted unescaped, so it must be
// finished HTML. No length is sent; closing the connection marks the end of the body.
std::string callback_page(int status, std::string_view body_fragment) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + (status == 200 ? "OK" : "Bad Request");
  out += "\r\nContent-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  out += R"(<!doctype html><html lang="zh"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width, initial-scale=1"><title>Orvane</title></head><body style="font-family:-apple-system,system-ui,sans-serif;text-align:center;padding:48px">)";
  out += body_fragment;
  out += "</body></html>";
  return out;
}

runtime::Task<Result<CallbackListener>> bind_callback_listener(asio::any_io_executor executor) {
  auto starting = CallbackListener::start(executor, kCallbackReadBytes, kCallbackReadLimit);
  co_return co_await std::move(starting);
}

runtime::Task<LoopbackResult> wait_for_loopback_code(CallbackListener listener, std::string expected_state,
                                                     Clock::duration deadline_after) {
  auto judge = [expected_state](std::string_view head) -> CallbackListener::Reply {
    auto outcome = parse_callback(util::to_valid_utf8(head), expected_state);
    CallbackListener::Reply reply{answer_for(outcome), std::nullopt};
    switch (outcome.kind) {
      case Kind::Code: reply.outcome = LoopbackResult(std::move(outcome.code)); break;
      case Kind::Denied: reply.outcome = LoopbackResult(CallbackCancelled{}); break;
      case Kind::Failed: reply.outcome = std::unexpected(std::move(outcome.message)); break;
      // The outcome stays unset for these two, so the browser gets its answer while the wait goes
      // on for the real callback.
      case Kind::StateMismatch:
      case Kind::NotCallback: break;
    }
    return reply;
  };
  auto waiting = listener.wait(std::move(judge), deadline_after);
  auto settled = co_await std::move(waiting);
  // An empty result means the deadline passed; a cancellation or a failed authorization arrives as
  // a settled value instead.
  if (!settled) co_return std::unexpected(std::string(kTimedOut));
  co_return std::move(*settled);
}

}  // namespace orvane::mcp::oauth
