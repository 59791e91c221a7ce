// The GTK 3 / WebKitGTK 4.1 side of the shell: the application, its windows, the app scheme, the
// page bridge, events and the plug-ins.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "logging.hpp"
#include "shell/bridge.hpp"
#include "shell/shell.hpp"
#include "shell/updater.hpp"

#ifdef VELLUMDOCK_HAVE_SHELL
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace vellumdock::shell {

// ---- Responder ----

Responder::Responder(std::string command, std::shared_ptr<Sink> sink)
    : command_(std::move(command)), sink_(std::move(sink)) {}

// Assigning over an unanswered responder first rejects its old call, so that call is not left
// open. The self-assignment test keeps a live call from being rejected by mistake.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) answer(false, bridge::quote(fmt::format("Command {} ended without an answer", command_)));
    command_ = std::move(other.command_);
    sink_ = std::move(other.sink_);
  }
  return *this;
}

// A handler that drops its responder thereby rejects the call. A moved-from responder has a null
// sink and stays silent.
Responder::~Responder() {
  if (sink_) answer(false, bridge::quote(fmt::format("Command {} ended without an answer", command_)));
}

void Responder::resolve(std::string json) { answer(true, std::move(json)); }
void Responder::reject(std::string json) { answer(false, std::move(json)); }

// The sink is taken out before it is used, so the first answer wins: a second resolve or reject,
// or the destructor, finds it null and does nothing.
void Responder::answer(bool ok, std::string json) {
  auto sink = std::move(sink_);
  sink_.reset();
  if (sink) sink->answer(ok, std::move(json));
}

// ---- Builder ----

Builder& Builder::plugin(Plugin p) {
  plugins_.push_back(std::move(p));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}

#ifdef VELLUMDOCK_HAVE_SHELL

namespace {

const logging::Logger& log() {
  static const logging::Logger logger("vellumdock_lib::shell");
  return logger;
}

using Event = std::pair<std::string, std::string>;
constexpr std::size_t event_chunk = 2000;
// Counted per window. Once a window holds this many, drain drops the newer events and keeps the
// older ones.
constexpr std::size_t pending_event_limit = 200000;

// Runs `fn` on the main loop later; callable from any thread.
void post(std::function<void()> fn) {
  // GLib carries a plain pointer, so the callable moves to the heap. The destroy notify deletes it
  // when the source goes, which also covers a source removed before it ran.
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Answers one page invocation through WebKit's reply object, on the main thread.
class WebReply final : public Responder::Sink {
 public:
  // Takes its own references on both objects, because the answer may come long after the message
  // handler that received them has returned.
  WebReply(WebKitScriptMessageReply* reply, JSCContext* context, std::thread::id main)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))), main_(main) {}
  // Has work to do only when no answer went out, since answer empties reply_. The references are
  // dropped on the main thread, by way of post when the last owner is on another one.
  ~WebReply() override {
    if (!reply_) return;
    auto* reply = reply_;
    auto* context = context_;
    auto release = [reply, context] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (std::this_thread::get_id() == main_) {
      release();
    } else {
      post(release);
    }
  }
  // May run once per object, as it leaves both pointers null; Responder keeps to that by giving up
  // its sink on the first answer. The text is encoded on the calling thread, and only the WebKit
  // calls move to the main thread.
  void answer(bool ok, std::string json) override {
    auto* reply = std::exchange(reply_, nullptr);
    auto* context = std::exchange(context_, nullptr);
    auto deliver = [reply, context, text = bridge::encode_reply(ok, json)] {
      JSCValue* value = jsc_value_new_string(context, text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    };
    if (std::this_thread::get_id() == main_) {
      deliver();
    } else {
      post(std::move(deliver));
    }
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_;
};

std::string json_error(std::string_view text) { return bridge::quote(text); }

}  // namespace

// Signal handlers hold raw pointers to this struct, so its address must stay fixed while the
// widget lives. That is why the map holds it through a unique_ptr.
struct Window {
  App::Impl* impl = nullptr;
  std::string label;
  GtkWidget* widget = nullptr;
  WebKitWebView* view = nullptr;
  // Set by the page's ready message and cleared when a load starts or the web process ends. While
  // it is false, events collect in pending.
  bool page_ready = false;
  std::deque<Event> pending;  // events waiting for the page's bridge
  std::set<std::string> listening;  // events the current page listens to
};

// Apart from the event buffer under events_mutex, the changing state here has no lock: the App
// methods reach it by posting to the main loop, and new ones must do the same.
struct App::Impl {
  App* self = nullptr;
  Context context;
  std::vector<Plugin> plugins;
  // Points into plugins, so that vector must not change once build has set this.
  const SingleInstance* single_instance = nullptr;
  bool opener = false, updater = false, process = false, dialog = false, clipboard = false;
  SetupHook setup;
  InvokeHandler handler;
  std::vector<std::string> args;
  // Goes into the injected page script and is checked again by parse_message for each message that
  // comes back.
  std::string token = bridge::new_token();
  // Taken when the object is built, so Builder::build has to run on the thread that will run the
  // main loop.
  std::thread::id main_thread = std::this_thread::get_id();

  GtkApplication* gapp = nullptr;
  WebKitWebContext* web = nullptr;
  std::map<std::string, std::unique_ptr<Window>> windows;
  bool started = false;
  bool setup_done = false;
  bool exiting = false;
  bool restart = false;
  int exit_status = 0;
  // Calls that arrived before setup_done, kept with their responders until ready dispatches them.
  std::vector<Invocation> queued;
  RunEventHandler on_event;

  // Pairs of an event name and a callback that runs once, as soon as some window listens to that
  // event.
  std::vector<std::pair<std::string, std::function<void()>>> listen_waiters;  // main thread

  mutable std::mutex events_mutex;
  mutable std::vector<Event> events;
  // True while a drain is posted and has not run, so a burst of 1000 emits within one turn of the
  // loop costs a single drain.
  mutable bool drain_scheduled = false;
  // Set when the main loop has ended; from then on emit refuses events that nothing would drain.
  mutable bool closed = false;

  // ---- start-up ----

  void ready() {
    if (started) return;
    started = true;
    // Windows come before the setup hook, so the hook can already address them by label.
    for (const auto& config : context.windows) {
      if (config.create) create_window(config);
    }
    if (setup) {
      if (auto ok = setup(*self); !ok) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
        // _Exit runs no destructors or exit handlers and need not flush streams, so the message is
        // flushed by hand first.
        std::fflush(stderr);
        std::_Exit(101);
      }
    }
    // Set before the queue is emptied: a call that arrives from here on is dispatched directly,
    // not added to a list that is not read again.
    setup_done = true;
    // The list is moved out first, so nothing a handler does can disturb the loop over it.
    auto calls = std::move(queued);
    queued.clear();
    for (auto& call : calls) dispatch(call);
    if (on_event) on_event(*self, RunEvent::Ready);
  }

  void create_window(const WindowConfig& config) {
    auto window = std::make_unique<Window>();
    window->impl = this;
    window->label = config.label;
    window->widget = gtk_application_window_new(gapp);
    GtkWindow* gw = GTK_WINDOW(window->widget);
    gtk_window_set_title(gw, config.title.c_str());
    gtk_window_set_default_size(gw, config.width, config.height);
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GDK_HINT_MIN_SIZE);
    set_icon(gw);

    // Each window has a content manager of its own, which is how on_message learns from its user
    // data which window is calling.
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injected at document start, so the bridge exists before the page's own scripts run, and into
    // the top frame only, so embedded frames do not get it.
    std::string script = bridge::page_script(token);
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                               nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // The part after the double colon limits the signal to the bridge's handler. It is connected
    // before the handler is registered, so no message can arrive unheard.
    std::string signal = fmt::format("script-message-with-reply-received::{}", bridge::handler_name);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_message), window.get());
    // The name is passed as a C string through data(), so the constant must end in a null byte.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, bridge::handler_name.data(),
                                                                          nullptr);

    window->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                                content, nullptr));
    // The view keeps its own reference to the manager, so the one from creation is given back
    // here.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(window->view);
    // Only the presence of the variable counts; set to 0 or to nothing, it still turns the tools
    // on.
    webkit_settings_set_enable_developer_extras(settings, std::getenv("VELLUMDOCK_DEVTOOLS") != nullptr);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, std::getenv("VELLUMDOCK_WEB_CONSOLE") != nullptr);

    // All handlers are connected before load_uri below, so the first navigation already passes
    // through on_decide_policy.
    g_signal_connect(window->view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), window.get());
    g_signal_connect(window->view, "create", G_CALLBACK(&Impl::on_create), window.get());
    g_signal_connect(window->view, "permission-request", G_CALLBACK(&Impl::on_permission), window.get());
    g_signal_connect(window->view, "load-changed", G_CALLBACK(&Impl::on_load_changed), window.get());
    g_signal_connect(window->view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_gone), window.get());
    g_signal_connect(window->widget, "delete-event", G_CALLBACK(&Impl::on_delete), window.get());
    g_signal_connect(window->widget, "destroy", G_CALLBACK(&Impl::on_destroy), window.get());

    gtk_container_add(GTK_CONTAINER(window->widget), GTK_WIDGET(window->view));
    // The slash is already there: a config.path of index.html reaches on_scheme as /index.html.
    std::string uri = fmt::format("{}://localhost/{}", app_scheme, config.path);
    webkit_web_view_load_uri(window->view, uri.c_str());
    gtk_widget_show_all(window->widget);
    // Moving the unique_ptr leaves the Window where it is, so the pointers given to the signals
    // above stay valid. Labels must be unique, because the label is the key and a second entry
    // would replace the first.
    windows[config.label] = std::move(window);
  }

  // The icon is optional: a missing path, an unknown asset or data that does not decode leaves the
  // window without one and does not stop its creation.
  void set_icon(GtkWindow* window) {
    if (context.icon_path.empty()) return;
    const Asset* asset = find_asset(context.assets, context.icon_path);
    if (!asset) return;
    auto png = gunzip(asset->gzip, asset->size);
    if (!png) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    // Decoding ends with the close, so the image is read only after both calls succeed. A loader
    // must also be closed before its last reference goes, hence the close in the other branch.
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The pixbuf belongs to the loader, and the window takes its own reference, so it is not
      // released here.
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }

  // ---- the app scheme ----

  static void on_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    const Asset* asset = find_asset(impl->context.assets, path);
    std::string body;
    std::string mime = "text/plain";
    int status = 200;
    if (asset) {
      // Assets are stored compressed with their full size beside them. One that does not unpack
      // gives status 500 and a log entry, while an unknown path gives a plain 404.
      auto inflated = gunzip(asset->gzip, asset->size);
      if (inflated) {
        body = std::move(*inflated);
        mime = mime_type(asset->path);
      } else {
        status = 500;
        body = "corrupt asset";
        log().error("corrupt embedded asset", {{"path", asset->path}, {"error", inflated.error()}});
      }
    } else {
      status = 404;
      body = "not found";
    }
    respond(request, status, mime, std::move(body));
  }

  static void respond(WebKitURISchemeRequest* request, int status, std::string_view mime, std::string body) {
    // The bytes object borrows the string's buffer without copying. The string therefore lives on
    // the heap until the last reference to the bytes goes, which may be after this function
    // returns, while WebKit still reads the stream.
    auto* owned = new std::string(std::move(body));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    std::string type(mime);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Copied into a string because the header call needs a null-terminated text.
    std::string csp(content_security_policy());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    // WebKit takes the type from these headers once they are set.
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    // With nothing cached, a page from an earlier build cannot stand in for the one embedded in
    // the running program.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    // The response takes over the headers, so they are not released below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // ---- the bridge ----

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             Window* window) {
    Impl* impl = window->impl;
    char* raw = jsc_value_to_string(value);
    // The JavaScript value is turned into text and parsed against this run's token. No value comes
    // back for a message that does not pass, and raw may be freed right after.
    std::optional<bridge::Message> message = bridge::parse_message(raw ? raw : "", impl->token);
    g_free(raw);
    const char* uri = webkit_web_view_get_uri(window->view);
    // Looks at the address the view shows now, with the colon included so that a longer scheme
    // with the same beginning does not match. A view without an address fails the test too.
    bool own_page = uri && std::string_view(uri).starts_with(fmt::format("{}:", app_scheme));
    if (!message || !own_page) {
      // Returning TRUE tells WebKit that the message was handled, so each path must answer the
      // reply or keep a reference to it.
      webkit_script_message_reply_return_error_message(reply, "refused");
      return TRUE;
    }
    if (!message->listen.empty()) {
      window->listening.insert(message->listen);
      // Waiters run before the page gets its reply. An event that one of them emits still goes out
      // in a later turn of the loop, because emit posts its drain.
      impl->run_listen_waiters();
      JSCValue* ok = jsc_value_new_string(jsc_value_get_context(value), "1null");
      webkit_script_message_reply_return_value(reply, ok);
      g_object_unref(ok);
      return TRUE;
    }
    if (message->ready) {
      // From here drain sends directly; the flush first hands over what piled up while the page
      // was loading, so the order of events is kept.
      window->page_ready = true;
      impl->flush(*window);
      JSCValue* ok = jsc_value_new_string(jsc_value_get_context(value), "1null");
      webkit_script_message_reply_return_value(reply, ok);
      g_object_unref(ok);
      return TRUE;
    }
    Invocation call;
    call.command = std::move(message->command);
    call.args = std::move(message->args);
    call.bytes_payload = message->bytes_payload;
    call.window = window->label;
    // The responder is made before the checks below, so a refused call is answered through it like
    // any other.
    call.responder = Responder(call.command, std::make_shared<WebReply>(reply, jsc_value_get_context(value),
                                                                        impl->main_thread));
    // Checked before the queue, so a call that is not allowed is refused at once and does not wait
    // for setup.
    if (!capability_allows(impl->context.capabilities, call.window, call.command)) {
      call.responder.reject(bridge::not_allowed_text(call.command, call.window));
      return TRUE;
    }
    if (!impl->setup_done) {
      // The responder travels with the call and holds its own reference to the reply, so the page
      // simply waits until ready dispatches it.
      impl->queued.push_back(std::move(call));
      return TRUE;
    }
    impl->dispatch(call);
    return TRUE;
  }

  void dispatch(Invocation& call) {
    // The prefix is reserved: such a command goes to the plug-ins even when none of them knows it,
    // and never to the application's handler.
    if (call.command.starts_with("plugin:")) {
      plugin_command(call);
    } else if (!handler || !handler(*self, call)) {
      // A handler that returns false may have answered already, so the not-found text is sent only
      // when no answer is out.
      if (!call.responder.answered()) call.responder.reject(bridge::not_found_text(call.command));
    }
  }

  // ---- events ----

  std::expected<void, std::string> emit(std::string_view name, std::string_view payload) const {
    // Checked before the lock is taken, so a refused event neither holds up other threads nor
    // reaches the buffer.
    if (auto refusal = bridge::event_refusal(name, payload)) return std::unexpected(std::move(*refusal));
    std::lock_guard lock(events_mutex);
    if (closed) return std::unexpected(std::string("the application is closing"));
    events.emplace_back(std::string(name), std::string(payload));
    // The drain already on its way swaps out the whole buffer, so it takes this event along.
    if (drain_scheduled) return {};
    drain_scheduled = true;
    auto* me = const_cast<Impl*>(this);
    // Holds a bare pointer, so the Impl must still exist when the main loop gets to the drain.
    post([me] { me->drain(); });
    return {};
  }

  // Moves the events from the shared buffer to every window's own queue. Runs on the main thread,
  // by way of the post in emit.
  void drain() {
    std::vector<Event> batch;
    {
      std::lock_guard lock(events_mutex);
      // The swap and the reset of the flag share one lock: an emit that comes later sees the flag
      // down and posts a new drain, so no event is stranded. No lock is held while scripts are
      // sent.
      batch.swap(events);
      drain_scheduled = false;
    }
    for (auto& [label, window] : windows) {
      for (const auto& e : batch) {
        // Drops the rest of the batch for this window only; others with room still get it.
        if (window->pending.size() >= pending_event_limit) break;
        // A copy, since each window sends the event by itself.
        window->pending.push_back(e);
      }
      if (window->page_ready) flush(*window);
    }
  }

  // Sends a window's pending events in order. Call it only when the page is ready, because events
  // leave the queue whether or not the page has a bridge to receive them.
  void flush(Window& window) {
    while (!window.pending.empty()) {
      // Large queues are cut into several scripts: 4500 pending events go out as 2000, 2000 and
      // 500.
      std::size_t n = std::min(window.pending.size(), event_chunk);
      std::vector<Event> chunk(std::make_move_iterator(window.pending.begin()),
                               std::make_move_iterator(window.pending.begin() + static_cast<long>(n)));
      window.pending.erase(window.pending.begin(), window.pending.begin() + static_cast<long>(n));
      std::string script = bridge::event_script(chunk);
      // No callback is given, so an error inside the page's event code is not reported here.
      webkit_web_view_evaluate_javascript(window.view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  }

  // ---- navigation and windows ----

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   Window* window) {
    // Other decisions, such as those on responses, are left to WebKit's default handling by
    // returning FALSE.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    // The target, whether a new window is wanted and whether the user acted together decide the
    // outcome. In each case below the decision is settled here, hence the TRUE at the end.
    switch (bridge::classify_navigation(target, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION,
                                        webkit_navigation_action_is_user_gesture(action))) {
      case bridge::Navigation::Load:
        webkit_policy_decision_use(decision);
        break;
      case bridge::Navigation::OpenExternally:
        webkit_policy_decision_ignore(decision);
        window->impl->open_external(target, nullptr);
        break;
      case bridge::Navigation::Refuse:
        webkit_policy_decision_ignore(decision);
        log().debug("navigation refused", {{"uri", target}, {"window", window->label}});
        break;
    }
    return TRUE;
  }

  // Returning null means that no second view is made, so a page cannot open a window by script.
  // Links that ask for a new window are handled in on_decide_policy.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, Window*) { return nullptr; }

  // Every permission a page asks for is denied; returning TRUE keeps the default handler from
  // deciding instead.
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, Window*) {
    webkit_permission_request_deny(request);
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, Window* window) {
    // The old page and its bridge are going away. Events now wait in pending until the new page
    // reports ready, and it has to name the events it listens to again.
    if (event == WEBKIT_LOAD_STARTED) {
      window->page_ready = false;
      window->listening.clear();
    }
  }

  static gboolean on_web_process_gone(WebKitWebView* view, WebKitWebProcessTerminationReason reason, Window* window) {
    // Cleared here and not left to the reload, because a drain that ran before the load starts
    // would send its events to a process that is gone.
    window->page_ready = false;
    window->listening.clear();
    log().warn("web process ended; reloading", {{"window", window->label}, {"reason", static_cast<int>(reason)}});
    webkit_web_view_reload(view);
    return FALSE;
  }

  // Runs when the user or close_window asks a window to close. FALSE lets GTK go on to destroy it,
  // which leads to on_destroy; while other windows remain, no exit request is raised.
  static gboolean on_delete(GtkWidget*, GdkEvent*, Window* window) {
    Impl* impl = window->impl;
    if (!impl->exiting && impl->windows.size() == 1) {
      // The last window: the exit request runs (and may block) before the window goes.
      impl->exiting = true;
      if (impl->on_event) impl->on_event(*impl->self, RunEvent::ExitRequested);
    }
    return FALSE;
  }

  static void on_destroy(GtkWidget*, Window* window) {
    Impl* impl = window->impl;
    auto it = impl->windows.find(window->label);
    if (it != impl->windows.end()) {
      // The entry leaves the map at once, so lookups no longer find the window. The struct is
      // deleted in a later turn of the loop, since handlers of the widget being destroyed may
      // still use their pointer to it.
      std::unique_ptr<Window> owned = std::move(it->second);
      impl->windows.erase(it);
      // Released to a raw pointer because std::function needs a copyable callable, which a lambda
      // owning a unique_ptr is not.
      post([w = owned.release()] { delete w; });
    }
  }

  void request_exit(int status, bool relaunch) {
    if (exiting) {
      // A second request: the handler finds nothing left to stop.
      if (on_event) on_event(*self, RunEvent::ExitRequested);
      return;
    }
    // Set before the handler runs, so a request made from inside it takes the short branch above
    // and does not start a second shutdown.
    exiting = true;
    exit_status = status;
    restart = relaunch;
    if (on_event) on_event(*self, RunEvent::ExitRequested);
    // Collected first, because destroying a widget runs on_destroy, which erases from the map and
    // would break a loop over it.
    std::vector<GtkWidget*> widgets;
    for (auto& [label, window] : windows) widgets.push_back(window->widget);
    // Destroying sends no delete-event, so on_delete is not involved and the exit request above is
    // not repeated.
    for (GtkWidget* w : widgets) gtk_widget_destroy(w);
    g_application_quit(G_APPLICATION(gapp));
  }

  // One listening window is enough; which window it is does not matter.
  bool listened(const std::string& event) const {
    for (const auto& [label, window] : windows) {
      if (window->listening.contains(event)) return true;
    }
    return false;
  }

  void run_listen_waiters() {
    // The callbacks are taken out first and run after the list is settled, so one that changes the
    // list does not do so while it is being walked. Each runs once, as its entry is gone by then.
    std::vector<std::function<void()>> due;
    std::erase_if(listen_waiters, [&](auto& w) {
      if (!listened(w.first)) return false;
      due.push_back(std::move(w.second));
      return true;
    });
    for (auto& fn : due) fn();
  }

  // An unknown label, such as that of a window already closed, is ignored.
  void present(const std::string& label) {
    auto it = windows.find(label);
    if (it == windows.end()) return;
    gtk_widget_show(it->second->widget);
    gtk_window_present(GTK_WINDOW(it->second->widget));
  }

  void close_window(const std::string& label) {
    auto it = windows.find(label);
    // Asks for the close as the user would, so on_delete runs and the last window still raises the
    // exit request.
    if (it != windows.end()) gtk_window_close(GTK_WINDOW(it->second->widget));
  }

  // ---- plug-ins ----

  // Opens with the default application, detached; `done` (optional) gets the outcome.
  void open_external(const std::string& uri, std::function<void(std::expected<void, std::string>)> done) {
    // The launch finishes later, so the callback lives on the heap; the completion function
    // deletes it after use.
    auto* box = new std::function<void(std::expected<void, std::string>)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), nullptr, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* fn = static_cast<std::function<void(std::expected<void, std::string>)>*>(data);
          GError* error = nullptr;
          std::expected<void, std::string> outcome;
          if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
            outcome = std::unexpected(std::string(error ? error->message : "cannot open"));
            log().warn("cannot open with the default application", {{"error", outcome.error()}});
            g_clear_error(&error);
          }
          // Callers that do not need the outcome pass nullptr, which arrives as an empty function.
          if (*fn) (*fn)(outcome);
          delete fn;
        },
        box);
  }

  void plugin_command(Invocation& call) {
    std::string_view name = call.command;
    auto bar = name.find('|');
    // Names have the form plugin:opener|open_url. Seven characters are skipped for the prefix;
    // with the bar at 13, the next 6 give "opener" and the rest "open_url". Without a bar both
    // parts stay empty and the call ends in the rejection at the bottom.
    std::string_view plugin = name.substr(7, bar == std::string_view::npos ? 0 : bar - 7);
    std::string_view command = bar == std::string_view::npos ? std::string_view() : name.substr(bar + 1);
    // Parsing without exceptions: text that is not JSON, or not an object, becomes an empty
    // object, so the lookups below need no further test.
    nlohmann::json args = nlohmann::json::parse(call.args, nullptr, false);
    if (!args.is_object()) args = nlohmann::json::object();
    // An argument of the wrong type counts as absent.
    auto text = [&](const char* key) -> std::optional<std::string> {
      auto it = args.find(key);
      if (it == args.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    auto flag = [&](const char* key) {
      auto it = args.find(key);
      return it != args.end() && it->is_boolean() && it->get<bool>();
    };
    Responder& r = call.responder;

    // Each plug-in is matched by name and by whether the builder was given it; one that was not
    // added falls through and is reported as not found.
    if (plugin == "process" && process) {
      if (command == "exit") {
        // A missing code, or one that is not an integer, means 0.
        int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
        // Answered first, since the exit destroys the page that waits for the reply.
        r.resolve("null");
        // Posted and not called, because request_exit destroys the very window whose message
        // handler is still running.
        post([this, code] { request_exit(code, false); });
        return;
      }
      if (command == "restart") {
        r.resolve("null");
        post([this] { request_exit(0, true); });
        return;
      }
    }
    if (plugin == "opener" && opener) {
      std::string uri;
      if (command == "open_url") {
        uri = text("url").value_or("");
        // Uses the same rule as links in a page, as if the user had clicked, so both routes agree
        // on what may leave the application.
        if (bridge::classify_navigation(uri, false, true) != bridge::Navigation::OpenExternally) {
          r.reject(json_error("opener: only http, https and mailto addresses can be opened"));
          return;
        }
      } else if (command == "open_path") {
        std::string path = text("path").value_or("");
        // A relative path would be resolved against the directory of the process, which the page
        // does not know.
        if (path.empty() || path.front() != '/') {
          r.reject(json_error("opener: the path must be absolute"));
          return;
        }
        GFile* file = g_file_new_for_path(path.c_str());
        char* file_uri = g_file_get_uri(file);
        uri = file_uri;
        g_free(file_uri);
        g_object_unref(file);
      }
      // An opener command that is neither of the two leaves uri empty and goes on to the rejection
      // at the end.
      if (!uri.empty()) {
        // Shared because std::function must be copyable and a responder can only be moved.
        auto shared = std::make_shared<Responder>(std::move(r));
        open_external(uri, [shared](std::expected<void, std::string> outcome) {
          if (outcome) {
            shared->resolve("null");
          } else {
            shared->reject(json_error(outcome.error()));
          }
        });
        return;
      }
    }
    if (plugin == "dialog" && dialog && (command == "open" || command == "save")) {
      file_dialog(call, command == "save", flag("directory"), flag("multiple"), text("title"), text("defaultPath"),
                  args.value("filters", nlohmann::json::array()));
      return;
    }
    if (plugin == "clipboard-manager" && clipboard) {
      GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
      if (command == "write_text") {
        std::string value = text("text").value_or("");
        // The length is given explicitly, so the text is not measured up to a null byte.
        gtk_clipboard_set_text(board, value.c_str(), static_cast<gint>(value.size()));
        // Null and 0 stand for all formats. This marks the text as storable, which
        // gtk_clipboard_store at the end of run relies on.
        gtk_clipboard_set_can_store(board, nullptr, 0);
        r.resolve("null");
        return;
      }
      if (command == "read_text") {
        // The clipboard answers later through a C callback, so the responder goes there as a raw
        // pointer and is owned again on its first line.
        auto* shared = new Responder(std::move(r));
        gtk_clipboard_request_text(
            board,
            [](GtkClipboard*, const gchar* value, gpointer data) {
              std::unique_ptr<Responder> responder(static_cast<Responder*>(data));
              // A clipboard without text gives null, which the page can tell from an empty string.
              responder->resolve(value ? bridge::quote(value) : "null");
            },
            shared);
        return;
      }
    }
    if (plugin == "updater" && updater && (command == "check" || command == "download_and_install")) {
      bool install = command == "download_and_install";
      auto settings = context.updater;
      auto version = context.version;
      // Checking and downloading block, so they run off the main loop. The thread works on copies
      // and its own responder, touches nothing in Impl, and is detached, so the exit does not wait
      // for it. WebReply carries the answer back to the main thread.
      std::thread([settings, version, install, r = std::move(r)]() mutable {
        updater::Updater u(settings, version, updater::install_target(),
                           [](const std::string& url, std::size_t limit) { return updater::https_fetch(url, limit); });
        auto found = u.check();
        if (!found) {
          r.reject(json_error(found.error()));
          return;
        }
        // No newer release is not an error: the page gets null.
        if (!*found) {
          r.resolve("null");
          return;
        }
        const auto& release = **found;
        if (install) {
          auto done = u.download_and_install(release);
          if (!done) {
            log().warn("update not installed", {{"error", done.error()}});
            r.reject(json_error(done.error()));
            return;
          }
          log().info("update installed", {{"version", release.version}});
        }
        // Both commands give the same answer; after an install, currentVersion is still the
        // version that is running.
        nlohmann::json answer = {{"version", release.version},
                                 {"currentVersion", version},
                                 {"notes", release.notes},
                                 {"date", release.pub_date}};
        r.resolve(answer.dump());
      }).detach();
      return;
    }
    r.reject(bridge::not_found_text(call.command));
  }

  // What the response handler needs once file_dialog has returned.
  struct DialogCall {
    Responder responder;
    bool multiple;
  };

  // Shows the dialog and returns at once; the answer comes from the response handler. The page
  // gets null on cancel, an array of paths when several may be chosen, and otherwise one path.
  void file_dialog(Invocation& call, bool save, bool directory, bool multiple, const std::optional<std::string>& title,
                   const std::optional<std::string>& default_path, const nlohmann::json& filters) {
    // Saving takes precedence: with save set, the directory and multiple flags have no effect.
    GtkFileChooserAction action = save ? GTK_FILE_CHOOSER_ACTION_SAVE
                                       : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    GtkWindow* parent = nullptr;
    // The calling window may have closed meanwhile; the dialog then has no parent.
    if (auto it = windows.find(call.window); it != windows.end()) parent = GTK_WINDOW(it->second->widget);
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(title ? title->c_str() : nullptr, parent, action,
                                                                save ? "_Save" : "_Open", "_Cancel");
    GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_select_multiple(fc, multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
    if (default_path) {
      std::filesystem::path p(*default_path);
      // For saving, /home/u/report.pdf opens the folder /home/u with report.pdf filled in, while
      // an existing directory is opened as it is. When opening, the path is taken as the folder.
      if (save && p.has_filename() && !std::filesystem::is_directory(p)) {
        if (p.has_parent_path()) gtk_file_chooser_set_current_folder(fc, p.parent_path().c_str());
        gtk_file_chooser_set_current_name(fc, p.filename().c_str());
      } else {
        gtk_file_chooser_set_current_folder(fc, p.c_str());
      }
    }
    if (filters.is_array()) {
      for (const auto& f : filters) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.value("name", std::string()).c_str());
        for (const auto& ext : f.value("extensions", nlohmann::json::array())) {
          // Extensions come without the dot: "pdf" becomes the pattern *.pdf. Entries that are not
          // strings are skipped.
          if (ext.is_string()) gtk_file_filter_add_pattern(filter, fmt::format("*.{}", ext.get<std::string>()).c_str());
        }
        gtk_file_chooser_add_filter(fc, filter);
      }
    }
    auto* state = new DialogCall{std::move(call.responder), multiple && !save};
    // The plus sign turns the lambda into a plain function pointer, which the G_CALLBACK cast
    // needs.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       // Takes ownership, so the state is freed on each path. The handler must run
                       // once, which the unref at its end goes with.
                       std::unique_ptr<DialogCall> state(static_cast<DialogCall*>(data));
                       if (response != GTK_RESPONSE_ACCEPT) {
                         state->responder.resolve("null");
                       } else if (state->multiple) {
                         nlohmann::json paths = nlohmann::json::array();
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                         for (GSList* it = files; it; it = it->next) {
                           paths.push_back(static_cast<char*>(it->data));
                           // The caller owns both the names and the list, so each name is freed
                           // here and the list after the loop.
                           g_free(it->data);
                         }
                         g_slist_free(files);
                         state->responder.resolve(paths.dump());
                       } else {
                         char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
                         state->responder.resolve(file ? bridge::quote(file) : "null");
                         g_free(file);
                       }
                       // GTK does not own a native chooser, so the reference from its creation is
                       // held until the user has answered.
                       g_object_unref(dialog);
                     }),
                     state);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  }

  // ---- the application ----

  static int on_command_line(GApplication*, GApplicationCommandLine* line, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Runs in the first instance, both for its own launch and for later ones that were forwarded
    // to it. Its own launch starts the application.
    if (!g_application_command_line_get_is_remote(line)) {
      impl->ready();
      return 0;
    }
    // A second launch: hand its arguments to the callback and let it end with status 0.
    std::vector<std::string> args;
    gint argc = 0;
    gchar** argv = g_application_command_line_get_arguments(line, &argc);
    for (gint i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    g_strfreev(argv);
    // Relative paths among the arguments refer to the directory of the second launch, so it is
    // passed along with them.
    const gchar* cwd = g_application_command_line_get_cwd(line);
    std::string dir = cwd ? cwd : "";
    g_application_command_line_set_exit_status(line, 0);
    if (impl->single_instance && impl->single_instance->callback) {
      impl->single_instance->callback(*impl->self, std::move(args), std::move(dir));
    }
    return 0;
  }

  static std::vector<std::string> own_command_line() {
    std::vector<std::string> out;
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    // The kernel separates the arguments with null bytes, so empty ones and ones with spaces
    // survive. An unreadable file gives an empty list, for which run has a fallback.
    for (std::string word; std::getline(in, word, '\0');) out.push_back(word);
    return out;
  }

  std::string application_id() const {
    // User 1000 gets org.example.app.u1000 from org.example.app. The letter is needed because a
    // part of an application id may not begin with a digit. An id that is still not valid gives an
    // empty string.
    std::string id = fmt::format("{}.u{}", context.identifier, ::getuid());
    return g_application_id_is_valid(id.c_str()) ? id : std::string();
  }

  void make_application(bool unique) {
    // run may call this a second time, when registration failed; the first application is released
    // then.
    if (gapp) g_object_unref(gapp);
    std::string id = unique ? application_id() : std::string();
    GApplicationFlags flags = G_APPLICATION_HANDLES_COMMAND_LINE;
    // Without an id there is nothing to be unique by, so the application runs on its own.
    if (id.empty()) flags = GApplicationFlags(flags | G_APPLICATION_NON_UNIQUE);
    gapp = gtk_application_new(id.empty() ? nullptr : id.c_str(), flags);
    g_signal_connect(gapp, "command-line", G_CALLBACK(&Impl::on_command_line), this);
  }

  int run(RunEventHandler handler_fn) {
    on_event = std::move(handler_fn);
    make_application(single_instance != nullptr);
    if (single_instance) {
      GError* error = nullptr;
      // Registered early, so that a failure shows here and can be answered with a separate
      // instance, before g_application_run would meet it.
      if (!g_application_register(G_APPLICATION(gapp), nullptr, &error)) {
        log().warn("single instance unavailable; running on its own",
                   {{"error", std::string(error ? error->message : "")}});
        g_clear_error(&error);
        make_application(false);
      }
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The list ends with a null pointer, as C expects, and the count passed on leaves it out. The
    // pointers refer to args, which must not change during the run.
    argv.push_back(nullptr);
    int status = g_application_run(G_APPLICATION(gapp), static_cast<int>(argv.size() - 1), argv.data());
    bool remote = g_application_get_is_registered(G_APPLICATION(gapp)) &&
                  g_application_get_is_remote(G_APPLICATION(gapp));
    // This process only forwarded its arguments to the first instance. It never ran ready, so it
    // raises no Exit event.
    if (remote) return status;
    if (on_event) on_event(*self, RunEvent::Exit);
    {
      // Under the lock, so an emit on another thread either finishes before this or sees the
      // refusal.
      std::lock_guard lock(events_mutex);
      closed = true;
    }
    // Hands copied text to the desktop's clipboard manager, as it would otherwise vanish with this
    // process.
    if (clipboard) gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (restart) {
      // The process's own command line, not `args`: a launch's arguments may hold what must not
      // reach a command line again (a URI's password handed over in memory).
      std::vector<std::string> own = own_command_line();
      if (own.empty()) own.push_back(args.front());
      std::vector<char*> again;
      for (auto& a : own) again.push_back(a.data());
      again.push_back(nullptr);
      // A successful execv runs no destructors, so the application is released by hand before it.
      g_object_unref(gapp);
      gapp = nullptr;
      ::execv("/proc/self/exe", again.data());
      // Reached only when execv failed, since it does not return otherwise; the program then ends
      // as for a plain exit.
      log().error("relaunch failed", {{"error", std::string(std::strerror(errno))}});
    }
    return exit_status;
  }
};

std::expected<std::shared_ptr<App>, std::string> Builder::build(Context context, std::vector<std::string> args) {
  if (!gtk_init_check(nullptr, nullptr)) {
    // Only for the message: an unset or empty WAYLAND_DISPLAY falls back to DISPLAY.
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (!display || !*display) display = std::getenv("DISPLAY");
    return std::unexpected(fmt::format("cannot open the display {}; run it in a graphical session",
                                       display ? display : ""));
  }
  auto impl = std::make_unique<App::Impl>();
  impl->context = std::move(context);
  impl->plugins = std::move(plugins_);
  for (const auto& p : impl->plugins) {
    // Taken after the plug-ins have moved into impl, so the pointer refers to their final place.
    // If several are given, the last one counts.
    if (auto* s = std::get_if<SingleInstance>(&p)) impl->single_instance = s;
    impl->opener |= std::holds_alternative<Opener>(p);
    impl->updater |= std::holds_alternative<Updater>(p);
    impl->process |= std::holds_alternative<Process>(p);
    impl->dialog |= std::holds_alternative<Dialog>(p);
    impl->clipboard |= std::holds_alternative<ClipboardManager>(p);
  }
  impl->setup = std::move(setup_);
  impl->handler = std::move(handler_);
  // Never empty, because run passes the first entry as the program name and may need it for a
  // relaunch.
  impl->args = args.empty() ? std::vector<std::string>{"vellumdock"} : std::move(args);

  // Stays null when no directory is configured, and WebKit then uses its default places.
  WebKitWebsiteDataManager* data = nullptr;
  if (!impl->context.web_data_dir.empty()) {
    std::string base = impl->context.web_data_dir;
    std::string storage = base + "/data", cache = base + "/cache";
    data = webkit_website_data_manager_new("base-data-directory", storage.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  }
  impl->web = data ? webkit_web_context_new_with_website_data_manager(data) : webkit_web_context_new();
  if (data) g_object_unref(data);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(impl->web),
                                                        app_scheme.data());
  // The handler gets the raw Impl pointer, which stays valid when the unique_ptr moves into the
  // App below.
  webkit_web_context_register_uri_scheme(impl->web, app_scheme.data(), &App::Impl::on_scheme, impl.get(), nullptr);

  auto app = std::make_shared<App>(std::move(impl));
  // A plain pointer, so the App does not keep itself alive through its Impl.
  app->impl().self = app.get();
  return app;
}

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;

int App::run(RunEventHandler on_event) {
  // Holds the App for the whole run, even if a callback drops the last outside reference.
  auto keep = shared_from_this();
  return impl_->run(std::move(on_event));
}

std::expected<void, std::string> App::emit(std::string_view name, std::string_view payload_json) const {
  return impl_->emit(name, payload_json);
}

// Like the methods below, this only posts and returns, so it may be called from any thread. The
// App must still exist when the posted step runs.
void App::exit(int status) {
  Impl* impl = impl_.get();
  post([impl, status] { impl->request_exit(status, false); });
}

void App::restart() {
  Impl* impl = impl_.get();
  post([impl] { impl->request_exit(0, true); });
}

void App::open_external(std::string uri) {
  Impl* impl = impl_.get();
  post([impl, uri = std::move(uri)] { impl->open_external(uri, nullptr); });
}

void App::present(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] { impl->present(label); });
}

void App::when_listening(std::string event, std::function<void()> then) {
  Impl* impl = impl_.get();
  post([impl, event = std::move(event), then = std::move(then)]() mutable {
    // Tested on the main thread, where on_message also records listeners, so one that appears
    // between the call and this step is not missed.
    if (impl->listened(event)) {
      then();
    } else {
      impl->listen_waiters.emplace_back(std::move(event), std::move(then));
    }
  });
}

void App::close_window(std::string label) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label)] { impl->close_window(label); });
}

// Runs a script in one window and gives its value to done as JSON text, on the main thread. An
// unknown label or a failing script gives an error instead.
void App::eval(std::string label, std::string script, std::function<void(std::expected<std::string, std::string>)> done) {
  Impl* impl = impl_.get();
  post([impl, label = std::move(label), script = std::move(script), done = std::move(done)]() mutable {
    auto it = impl->windows.find(label);
    if (it == impl->windows.end()) {
      if (done) done(std::unexpected(fmt::format("no window {}", label)));
      return;
    }
    // WebKit finishes later through a C callback, which takes the box back into a unique_ptr and
    // so frees it on every path.
    auto* box = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        it->second->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> fn(
              static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          std::expected<std::string, std::string> outcome;
          if (!value) {
            outcome = std::unexpected(std::string(error ? error->message : "script failed"));
            g_clear_error(&error);
          } else {
            char* json = jsc_value_to_json(value, 0);
            // A result with no JSON form, such as undefined, is reported as null.
            outcome = std::string(json ? json : "null");
            g_free(json);
            g_object_unref(value);
          }
          if (*fn) (*fn)(std::move(outcome));
        },
        box);
  });
}

const Context& App::context() const { return impl_->context; }

#else  // built without GTK

// Without GTK, build gives an error and makes no App. The members below keep the same interface,
// so callers compile and link unchanged.
struct App::Impl {
  Context context;
};

std::expected<std::shared_ptr<App>, std::string> Builder::build(Context, std::vector<std::string>) {
  return std::unexpected("this build has no desktop shell");
}
App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
App::~App() = default;
int App::run(RunEventHandler) { return 101; }
std::expected<void, std::string> App::emit(std::string_view, std::string_view) const { return {}; }
void App::exit(int) {}
void App::restart() {}
void App::open_external(std::string) {}
void App::present(std::string) {}
void App::when_listening(std::string, std::function<void()>) {}
void App::close_window(std::string) {}
void App::eval(std::string, std::string, std::function<void(std::expected<std::string, std::string>)> done) {
  // Called directly here, before eval returns, as there is no main loop to post to.
  if (done) done(std::unexpected("this build has no desktop shell"));
}
const Context& App::context() const { return impl_->context; }

#endif

}  // namespace vellumdock::shell
