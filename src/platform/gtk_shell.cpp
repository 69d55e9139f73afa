/*
 * Hosts the page in a WebKitGTK view inside one GTK window and joins it to the rest of the
 * program. create_gtk_shell initialises GTK and calls build; run then blocks in the GTK loop until
 * work queued by exit quits it. A page command goes from the bridge script through
 * on_script_message to the shared protocol code, and its answer returns through to_page, the path
 * that events and file drops also take. to_page and exit queue their work on the main context,
 * while the dialogs wait there for a result.
 */
#include "platform/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "assets/asset_map.hpp"
#include "logging/logger.hpp"
#include "platform/main_thread.hpp"
#include "platform/opener.hpp"
#include "platform/shell_plugins.hpp"
#include "platform/shell_protocol.hpp"
#include "util/utf8.hpp"

namespace orvane::platform {

namespace {

constexpr std::string_view kGtkShellLogTarget = "orvane::platform::gtk";
// The same scheme is spelled out in kStartUrl, kBridge, on_script_message and on_decide_policy.
// Changing it in one place alone leaves the page unloaded or its messages refused.
constexpr const char* kScheme = "orvane";
constexpr const char* kStartUrl = "orvane://localhost/index.html";
// The handler and the bridge script must be registered under the same world name, or the bridge
// finds no handler to post to.
constexpr const char* kWorld = "orvane-shell";
// Also written out in the signal detail "script-message-received::orvane" and in kBridge's
// messageHandlers.orvane; the three must agree.
constexpr const char* kHandler = "orvane";
// The name message is the argument that to_page supplies. A message that arrives before the page
// has installed its receiver is dropped silently by the guard.
constexpr const char* kReceive = "window.__orvaneShell && window.__orvaneShell.receive(JSON.parse(message));";

// Runs in a private script world of the top frame only. The page posts its
// messages to its own window; frames and other worlds cannot pass the source
// and origin checks, so only the main document reaches the handler.
constexpr const char* kBridge = R"JS((() => {
  if (location.protocol !== 'orvane:') return;
  window.addEventListener('message', (e) => {
    if (e.source !== window || e.origin !== location.origin) return;
    const d = e.data;
    if (!d || d.orvaneShell !== 'invoke' || typeof d.message !== 'string') return;
    window.webkit.messageHandlers.orvane.postMessage(d.message);
  });
})();)JS";

// The web process measures its own footprint every few seconds against this
// limit: above a third of it it releases what it can spare, above half it
// releases as under critical memory pressure; it is never ended for it.
// WebKit's own limit follows the machine's memory, so a long conversation
// kept what every streamed reply had needed (scripts/window-memory-figures.sh
// measures it).
constexpr unsigned kWebProcessMemoryLimitMiB = 256;
// With a limit of 256 MiB the first step starts at about 84 MiB and the second at 128 MiB. This
// value must stay below kEverythingThreshold.
constexpr double kCachesThreshold = 0.33;
constexpr double kEverythingThreshold = 0.5;
constexpr double kMemoryPollSeconds = 5;

// The settings are a construct-only property, so they have to be passed to g_object_new and cannot
// be changed on a running context. The caller owns the returned reference.
WebKitWebContext* new_web_context() {
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, kWebProcessMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(pressure, kCachesThreshold);
  webkit_memory_pressure_settings_set_strict_threshold(pressure, kEverythingThreshold);
  webkit_memory_pressure_settings_set_poll_interval(pressure, kMemoryPollSeconds);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings", pressure, nullptr));
  webkit_memory_pressure_settings_free(pressure);
  return context;
}

// Compositing pays only with real GL. Without a GPU render node WebKit would
// composite through software GL, which about doubles the web process's memory
// and renders no faster.
bool has_gpu_render_node() {
  std::error_code ec;
  // Through the error code, a missing or unreadable /dev/dri counts as no render node instead of
  // throwing. An entry such as renderD128 matches, while card0 does not.
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

// Borrows the window, which GtkShell creates and destroys. The methods call GTK directly instead
// of posting, so they belong on the main thread.
class GtkWindowHandle final : public Window {
 public:
  explicit GtkWindowHandle(GtkWindow* window, std::string label) : window_(window), label_(std::move(label)) {}
  std::string_view label() const override { return label_; }
  std::expected<void, std::string> show() override {
    gtk_window_present(window_);
    return {};
  }
  std::expected<void, std::string> hide() override {
    gtk_widget_hide(GTK_WIDGET(window_));
    return {};
  }
  std::expected<void, std::string> set_focus() override {
    // Presenting a hidden window would show it, so asking for focus is an error here and leaves
    // the window hidden.
    if (!gtk_widget_get_visible(GTK_WIDGET(window_))) return std::unexpected("window is hidden");
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
    // The child is the web view; without this the window could be active while key presses miss
    // the page.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window_));
    if (child) gtk_widget_grab_focus(child);
    return {};
  }
  bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(window_)); }

 private:
  GtkWindow* window_;
  std::string label_;
};

// Signal handlers and queued closures keep a raw this pointer, so the object must stay at one
// address and outlive the loop that dispatches them. Until build has run, the window, view and
// handle are null.
class GtkShell final : public Shell {
 public:
  GtkShell(ShellHooks hooks, WindowSpec spec) : hooks_(std::move(hooks)), spec_(std::move(spec)) {}
  ~GtkShell() override {
    // Destroying the top-level window takes the web view inside it along. The check covers a shell
    // that was never built.
    if (window_) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  // Everything the page depends on (scheme, message handler, bridge, policy and drop handlers) is
  // set up before the load at the end, so the first page already runs under it.
  void build() {
    WebKitWebContext* context = new_web_context();
    webkit_web_context_register_uri_scheme(context, kScheme, &GtkShell::on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // Marked secure, the scheme raises no mixed-content warnings; marked CORS-enabled, it accepts
    // cross-origin requests governed by CORS.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Connected before the handler is registered, so that no message can arrive without a
    // listener.
    g_signal_connect(content, "script-message-received::orvane", G_CALLBACK(&GtkShell::on_script_message), this);
    webkit_user_content_manager_register_script_message_handler_in_world(content, kHandler, kWorld);
    // Injection at document start puts the bridge's listener in place before the page's own
    // scripts can post a command.
    WebKitUserScript* bridge = webkit_user_script_new_for_world(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                                nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);

    // The context and the content manager can be given only at construction. The view takes its
    // own references, so the local ones are released straight after.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         content, nullptr));
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_javascript(settings, TRUE);
    const bool composited = has_gpu_render_node();
    if (!composited) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    logging::debug(kGtkShellLogTarget, composited ? "web view composited (GPU render node found)"
                                                  : "web view not composited (no GPU render node)");
    // Page console lines on standard output, for diagnosing the page in place.
    if (const char* console = std::getenv("ORVANE_WEBVIEW_CONSOLE"); console && std::string_view(console) == "1")
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkShell::on_decide_policy), this);
    watch_file_drops();

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, spec_.title.c_str());
    gtk_window_set_default_size(window_, spec_.width, spec_.height);
    GdkGeometry geometry{};
    geometry.min_width = spec_.min_width;
    geometry.min_height = spec_.min_height;
    // The mask makes GTK read only the minimum size from the geometry; the zeroed fields have no
    // effect.
    gtk_window_set_geometry_hints(window_, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (spec_.maximized) gtk_window_maximize(window_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkShell::on_delete), this);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    // Only the view is shown. The window itself stays hidden, with the page already loading, until
    // the handle's show presents it.
    gtk_widget_show(GTK_WIDGET(view_));
    main_window_ = std::make_unique<GtkWindowHandle>(window_, spec_.label);
    webkit_web_view_load_uri(view_, kStartUrl);
  }

  int run() override {
    // Returns after the work queued by exit has called gtk_main_quit. The exit hook therefore runs
    // with the loop stopped, and work it posts is no longer dispatched by this loop.
    gtk_main();
    if (hooks_.on_exit) hooks_.on_exit();
    return status_;
  }

  Window* window(std::string_view label) override { return label == spec_.label ? main_window_.get() : nullptr; }

  std::expected<void, std::string> show_application() override { return {}; }

  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    to_page(shell_protocol::event_message(event, payload));
  }
  void emit_text(std::string_view event, std::string_view payload_text) override {
    to_page(shell_protocol::event_message_text(event, payload_text));
  }

  void post_to_main(std::function<void()> work) override { main_thread::post(std::move(work)); }

  std::expected<void, std::string> open_path(const std::filesystem::path& path) override {
    return opener::open_path(path);
  }
  std::expected<void, std::string> open_url(std::string_view url) override { return opener::open_url(url); }

  void message_dialog(std::string_view title, std::string_view text, MessageKind kind) override {
    // Waiting keeps the captured references valid while the dialog is up. gtk_dialog_run spins a
    // nested loop, so queued page messages and events are still handled meanwhile.
    main_thread::run_and_wait([&] {
      GtkMessageType type = kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                            : kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                           : GTK_MESSAGE_INFO;
      // The "%s" format keeps percent signs in the text literal, and the std::string copy supplies
      // the terminating zero that a string_view need not have.
      GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_OK, "%s",
                                                 std::string(text).c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
      gtk_dialog_run(GTK_DIALOG(dialog));
      gtk_widget_destroy(dialog);
    });
  }

  // Nothing is returned when the dialog is cancelled or closed, or when the choice has no local
  // file name.
  std::optional<std::filesystem::path> save_dialog(const SaveDialogOptions& options) override {
    std::optional<std::filesystem::path> chosen;
    main_thread::run_and_wait([&] {
      GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), window_, GTK_FILE_CHOOSER_ACTION_SAVE,
                                                      "_Cancel", GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT,
                                                      nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      // The chooser itself asks before an existing file is picked, so a returned path that already
      // exists has been confirmed by the user.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
      if (!options.default_name.empty()) gtk_file_chooser_set_current_name(chooser, options.default_name.c_str());
      for (const auto& [name, extensions] : options.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, name.c_str());
        // Extensions are expected without a dot: "txt" becomes the pattern "*.txt".
        for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
        // The chooser takes over the filter's floating reference, so there is nothing to release
        // here.
        gtk_file_chooser_add_filter(chooser, filter);
      }
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        char* file = gtk_file_chooser_get_filename(chooser);
        if (file) {
          chosen = std::filesystem::path(file);
          g_free(file);
        }
      }
      gtk_widget_destroy(dialog);
    });
    return chosen;
  }

  // An empty list means that the dialog was cancelled or gave no files.
  std::vector<std::filesystem::path> open_dialog(const OpenDialogOptions& options) override {
    std::vector<std::filesystem::path> chosen;
    main_thread::run_and_wait([&] {
      const auto action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
      GtkWidget* dialog = gtk_file_chooser_dialog_new(options.title.c_str(), window_, action, "_Cancel",
                                                      GTK_RESPONSE_CANCEL, "_Open", GTK_RESPONSE_ACCEPT, nullptr);
      GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
      gtk_file_chooser_set_local_only(chooser, TRUE);
      // A folder request always yields a single choice: with directory set, multiple is ignored.
      gtk_file_chooser_set_select_multiple(chooser, options.multiple && !options.directory);
      if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(chooser);
        // The caller owns both the list and its strings. Each string is copied into a path and
        // then freed, and the list nodes are freed after the loop.
        for (GSList* item = files; item != nullptr; item = item->next) {
          chosen.emplace_back(static_cast<char*>(item->data));
          g_free(item->data);
        }
        g_slist_free(files);
      }
      gtk_widget_destroy(dialog);
    });
    return chosen;
  }

  void exit(int status) override {
    // Being queued, this may be called from another thread. A call made before run waits in the
    // queue and ends the loop soon after it starts. The status is stored before quitting because
    // run returns it.
    main_thread::post([this, status] {
      status_ = status;
      gtk_main_quit();
    });
  }

 private:
  // One function body for every message, the message its argument: a script
  // of its own per message (every streamed piece of a reply) was parsed and
  // compiled anew each time.
  void to_page(std::string message) {
    // Queued work of equal priority runs in the order it was added, so the messages one thread
    // sends keep their order. The closure owns its message, since the caller may have returned by
    // then.
    main_thread::post([this, message = std::move(message)] {
      if (!view_) return;
      GVariantBuilder arguments;
      g_variant_builder_init(&arguments, G_VARIANT_TYPE_VARDICT);
      // A GVariant string must be UTF-8: a payload's stray bytes become U+FFFD.
      std::string repaired;
      // Valid text leaves repaired empty and is used in place, so the usual message is not copied
      // again.
      if (!util::is_valid_utf8(message)) repaired = util::to_valid_utf8(message);
      const char* text = repaired.empty() ? message.c_str() : repaired.c_str();
      g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(text));
      // The length -1 marks a zero-terminated script, and the null world name selects the page's
      // own world, where its receiver lives. The call takes the floating arguments. With no
      // callback given, a failure inside the page is not reported here.
      webkit_web_view_call_async_javascript_function(view_, kReceive, -1, g_variant_builder_end(&arguments), nullptr,
                                                     nullptr, nullptr, nullptr, nullptr);
    });
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // The check looks at the address the view shows when the message arrives, as a second barrier
    // after the bridge's own protocol test.
    const char* uri = webkit_web_view_get_uri(self->view_);
    if (uri == nullptr || !g_str_has_prefix(uri, "orvane://")) {
      logging::warn(kGtkShellLogTarget, "拒绝来自非应用页面的 IPC 消息");
      return;
    }
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The bridge forwards only strings, so another type is dropped without an answer.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message(text);
    g_free(text);
    // The answer callback goes through to_page, so the protocol code may call it later and from
    // another thread.
    shell_protocol::handle_page_message(self->hooks_, message,
                                        [self](std::string answer) { self->to_page(std::move(answer)); });
  }

  // File drags over the window become page events with absolute paths; the
  // web view's own handling (which would navigate to a dropped file) never
  // sees them.
  void watch_file_drops() {
    static GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
    // With no default flags GTK does nothing by itself: the handlers below must accept the drag,
    // request the data and finish the drop.
    gtk_drag_dest_set(GTK_WIDGET(view_), static_cast<GtkDestDefaults>(0), targets, 1, GDK_ACTION_COPY);
    g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
    g_signal_connect(view_, "drag-leave", G_CALLBACK(on_drag_leave), this);
    g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
    g_signal_connect(view_, "drag-data-received", G_CALLBACK(on_drag_data), this);
  }

  // The page sees "over" for each motion, "leave" and "drop"; only "drop" carries paths.
  void drop_event(std::string_view type, const std::vector<std::filesystem::path>& paths = {}) {
    emit(shell_plugins::kFileDropEvent, shell_plugins::file_drop_payload(type, paths));
  }

  static gboolean on_drag_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data) {
    static_cast<GtkShell*>(data)->drop_event("over");
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    // TRUE marks the position as a valid drop site; without it GTK would send neither the leave
    // nor the drop signal.
    return TRUE;
  }

  static void on_drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    // GTK also emits this signal just before a drop, so the page receives "leave" ahead of "drop"
    // and must not take it as a cancelled drag.
    static_cast<GtkShell*>(data)->drop_event("leave");
  }

  static gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer) {
    // Only requests the data, which arrives later in on_drag_data. Returning TRUE obliges that
    // handler to call gtk_drag_finish.
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
  }

  static void on_drag_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
    // Stops the web view's built-in handler from processing the same data.
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    // A failed transfer has null data or a negative length and becomes empty text, so the drop
    // event is still sent and the drag still finished.
    std::string text = bytes && length > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)) : "";
    static_cast<GtkShell*>(data)->drop_event("drop", shell_plugins::paths_from_uri_list(text));
    // Success without deletion: the source keeps its files, as for a copy.
    gtk_drag_finish(context, TRUE, FALSE, time);
  }

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    // Whether to hide or quit is left to the hook; without one the close button has no effect.
    if (self->hooks_.on_close_requested) self->hooks_.on_close_requested();
    return TRUE;  // the window stays, with its page and state
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer) {
    // Other decisions, such as those on responses, return FALSE and get WebKit's default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string_view target = uri ? uri : "";
    bool own = target.starts_with("orvane://") || target.starts_with("about:");
    if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
      webkit_policy_decision_use(decision);
      return TRUE;
    }
    webkit_policy_decision_ignore(decision);
    if (target.starts_with("https://") || target.starts_with("http://")) {
      if (auto opened = opener::open_url(target); !opened)
        logging::warn(kGtkShellLogTarget, "外部链接无法交给系统浏览器", {{"error", opened.error()}});
    }
    return TRUE;
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
    // Only the path selects the asset; host and query play no part. A null path is served as "/".
    const char* path = webkit_uri_scheme_request_get_path(request);
    logging::debug(kGtkShellLogTarget, "页面资源请求", {{"path", path ? path : ""}});
    auto asset = assets::serve(path ? path : "/");
    if (!asset) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      logging::warn(kGtkShellLogTarget, "页面资源不存在", {{"path", path ? path : ""}});
      return;
    }
    // g_bytes_new copies the body, so WebKit can go on reading the stream after asset has gone out
    // of scope.
    GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->body.size()));
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (asset->content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
    // The response takes ownership of the headers, which is why they are not freed below, unlike
    // the response, stream and bytes.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  ShellHooks hooks_;
  WindowSpec spec_;
  // Owned by this object and destroyed in the destructor; view_ is its child and goes with it.
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<GtkWindowHandle> main_window_;
  int status_ = 0;
};

}  // namespace

std::expected<std::unique_ptr<Shell>, std::string> create_gtk_shell(ShellHooks hooks, WindowSpec spec) {
  // gtk_init_check reports a missing display as false, where gtk_init would end the process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  auto shell = std::make_unique<GtkShell>(std::move(hooks), std::move(spec));
  shell->build();
  return shell;
}

}  // namespace orvane::platform
