// The main window: its web view serving the page from the asset table, the
// command bridge, channel delivery, file drops and the window's hooks.
#include <gio/gunixinputstream.h>
#include <signal.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "gtk/app.hpp"
#include "gtk/owned.hpp"
#include "stavel/base/blocking.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/log.hpp"
#include "stavel/shell/ask_to_save.hpp"
#include "stavel/shell/asset_scope.hpp"
#include "stavel/shell/command.hpp"
#include "stavel/shell/commands.hpp"
#include "stavel/shell/event_sink.hpp"
#include "stavel/shell/navigation.hpp"
#include "smoke/smoke_folder.hpp"
#include "smoke/smoke_scripts.hpp"
#include "stavel/session/studio.hpp"

namespace stavel::gtk {

bool tracing() {
  static const bool on = [] {
    const char* v = std::getenv("STAVEL_SHELL_TRACE");
    return v && std::string_view(v) == "1";
  }();
  return on;
}

namespace {

constexpr const char* kCallsRefused = "Command calls are only accepted from the application's page.";

// The App handed to a GTK or WebKit callback as its user data.
App& app_of(gpointer data) { return *static_cast<App*>(data); }

void traced_script_done(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> script(static_cast<std::string*>(data));
  GError* raw_error = nullptr;
  const GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
  const ErrorPtr error(raw_error);
  if (error)
    base::log::trace("trace: script failed: " + *script + ": " + error->message);
  else
    base::log::trace("trace: script ran: " + *script);
}

// Scripts for the main window's page, run in the order they were handed over.
class WebViewLink : public shell::PageLink {
 public:
  explicit WebViewLink(App& app) : app_(app) {}
  Result<Unit> run_script(std::string script) override {
    return post_to_main(app_, [&a = app_, script = std::move(script)] {
      WebKitWebView* view = a.web_view;
      if (!view) return;
      if (tracing())
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, traced_script_done,
                                            new std::string(script));
      else
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

 private:
  App& app_;
};

void finish_with_bytes(WebKitURISchemeRequest* request, GBytes* bytes, const char* type, int status,
                       SoupMessageHeaders* headers) {
  gsize size = g_bytes_get_size(bytes);
  const GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes));
  const GObjectPtr<WebKitURISchemeResponse> response(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
  webkit_uri_scheme_response_set_content_type(response.get(), type);
  webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  const ErrorPtr error(g_error_new_literal(G_IO_ERROR, code, text));
  webkit_uri_scheme_request_finish_error(request, error.get());
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  const shell::PageAssets& assets = app_of(data).context->assets;
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!shell::is_page_origin(uri))
    return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not the page's origin");
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = assets.resolve(path ? path : "");
  auto plain = assets.get(key);
  if (!plain) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such page file");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  auto hashes = assets.script_hashes(key);
  const App& a = app_of(data);
  const std::string media = a.asset_server ? a.asset_server->origin() : std::string();
  soup_message_headers_append(headers, "Content-Security-Policy",
                              shell::content_security_policy(hashes, media).c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  auto* owned = new std::string(std::move(*plain));
  const BytesPtr bytes(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  finish_with_bytes(request, bytes.get(), std::string(shell::content_type(key)).c_str(), 200, headers);
}

// Sends what read_asset made; on the main thread.
void finish_asset(WebKitURISchemeRequest* request, shell::AssetAnswer& answer, const std::string& path) {
  if (answer.status == 404) return finish_with_error(request, G_IO_ERROR_NOT_FOUND, "no such file");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(shell::kPageOrigin).c_str());
  const std::string type(shell::asset_content_type(path));
  const std::string size = std::to_string(answer.size);
  if (answer.status == 416) {
    soup_message_headers_append(headers, "Content-Range", ("bytes */" + size).c_str());
    const BytesPtr empty(g_bytes_new(nullptr, 0));
    return finish_with_bytes(request, empty.get(), type.c_str(), 416, headers);
  }
  if (answer.stream) {
    // WebKit reads the stream with asynchronous reads, which GIO runs on its
    // own threads for a regular file.
    const GObjectPtr<GInputStream> stream(g_unix_input_stream_new(answer.stream.release(), TRUE));
    const GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.size)));
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);
    return webkit_uri_scheme_request_finish_with_response(request, response.get());
  }
  if (answer.status == 206)
    soup_message_headers_append(headers, "Content-Range",
                                ("bytes " + std::to_string(answer.first) + "-" +
                                 std::to_string(answer.first + answer.bytes.size() - 1) + "/" + size)
                                    .c_str());
  auto* owned = new std::string(std::move(answer.bytes));
  const BytesPtr body(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
  finish_with_bytes(request, body.get(), type.c_str(), answer.status, headers);
}

// The file is opened and read on the blocking pool: a slow disk, a FIFO or a
// huge file never holds the window.
Task<void> answer_asset(App& a, WebKitURISchemeRequest* request, std::string path, std::optional<std::string> range) {
  auto answer = std::make_shared<shell::AssetAnswer>();
  try {
    *answer = co_await base::on_blocking([&path, &range] { return shell::read_asset(path, range); });
  } catch (...) {
    base::log::warning("serving " + path + " failed: " + base::log::current_exception_text());
    answer->status = 404;
  }
  // The request stays referenced until it is answered; at exit it is dropped.
  if (!post_to_main(a, [request, answer, path] {
        finish_asset(request, *answer, path);
        g_object_unref(request);
      }))
    base::log::warning("the answer for " + path + " came after the window closed");
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  constexpr std::string_view origin = "stavel-asset://localhost";
  if (!uri.starts_with(origin)) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not admitted");
  std::string_view encoded = uri.substr(origin.size());
  if (auto end = encoded.find_first_of("?#"); end != std::string_view::npos) encoded = encoded.substr(0, end);
  auto path = shell::asset_url_path(encoded);
  App& a = app_of(data);
  auto allowed = path ? a.asset_scope->allowed(*path) : std::nullopt;
  if (!allowed) return finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "not admitted");
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_header = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  std::optional<std::string> range;
  if (range_header) range = range_header;
  g_object_ref(request);
  asio::co_spawn(a.runtime->executor(), answer_asset(a, request, std::move(*allowed), std::move(range)),
                 asio::detached);
}

// WebKit's script objects live only as long as the handler that received
// them: WebKit drops its shared script context after a few idle seconds, and a
// context or reply kept past that corrupted WebKit's heap. An answer that is
// ready before the handler returns is its reply; any other call is answered at
// once with its id, and its answer follows as script text that WebKit parses
// itself, in order with the channel's events (`window.__stavelAnswer`, in
// src/renderer/shell/invoke.ts).
void reply_with(WebKitScriptMessageReply* reply, JSCContext* context, const Json& envelope) {
  const GObjectPtr<JSCValue> value(jsc_value_new_from_json(context, base::compact_json(envelope).c_str()));
  webkit_script_message_reply_return_value(reply, value.get());
}

// A call's answer that may come before or after its handler has returned.
struct CallAnswer {
  std::mutex mutex;
  bool replied = false;          // the handler has replied with the call's id
  std::optional<Json> envelope;  // an answer given while the handler ran
};

std::string answer_script(std::uint64_t id, const Json& envelope) {
  return "window.__stavelAnswer&&window.__stavelAnswer(" + std::to_string(id) + "," + base::compact_json(envelope) +
         ")";
}

void trace_answer(const std::string& name, const Json& envelope) {
  if (tracing()) base::log::trace("trace: call " + name + " answered " + base::compact_json(envelope));
}

// One call of the page through the "invoke" message handler.
gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer user_data) {
  App& a = app_of(user_data);
  JSCContext* context = jsc_value_get_context(message);
  const char* uri = a.web_view ? webkit_web_view_get_uri(a.web_view) : nullptr;
  if (!uri || !shell::is_page_origin(uri)) {
    reply_with(reply, context, Json{{"err", kCallsRefused}});
    return TRUE;
  }
  std::string name;
  std::variant<Json, shell::BytesPayload> args = Json();
  if (jsc_value_is_object(message)) {
    const GObjectPtr<JSCValue> cmd(jsc_value_object_get_property(message, "cmd"));
    if (jsc_value_is_string(cmd.get())) name = GCharPtr(jsc_value_to_string(cmd.get())).get();
    const GObjectPtr<JSCValue> owned_arg(jsc_value_object_get_property(message, "args"));
    JSCValue* arg = owned_arg.get();
    if (jsc_value_is_array_buffer(arg) || jsc_value_is_typed_array(arg)) {
      gsize size = 0;
      const void* data = nullptr;
      if (jsc_value_is_array_buffer(arg)) {
        data = jsc_value_array_buffer_get_data(arg, &size);
      } else {
        gsize length = 0;
        data = jsc_value_typed_array_get_data(arg, &length);
        size = jsc_value_typed_array_get_size(arg);  // in bytes, not elements
      }
      args = shell::BytesPayload{data ? std::string(static_cast<const char*>(data), size) : std::string()};
    } else if (!jsc_value_is_undefined(arg)) {
      const GCharPtr json(jsc_value_to_json(arg, 0));
      if (json) {
        auto parsed = base::parse_json(json.get());
        if (!parsed) {
          reply_with(reply, context,
                     Json{{"err", "The arguments of " + name + " could not be read: " + parsed.error() + "."}});
          return TRUE;
        }
        args = std::move(parsed).value();
      }
    }
  }
  if (tracing()) {
    // What the page sent, cut short: tests wait on it (an edit's text reaching us).
    std::string shown = std::holds_alternative<Json>(args)
                            ? base::compact_json(std::get<Json>(args))
                            : std::to_string(std::get<shell::BytesPayload>(args).bytes.size()) + " bytes";
    if (shown.size() > 400) shown.resize(400);
    base::log::trace("trace: call " + name + " with " + shown);
  }
  const std::uint64_t id = ++a.calls;
  auto answer = std::make_shared<CallAnswer>();
  auto responder = std::make_shared<shell::Responder>([&a, answer, id, name](Json envelope) {
    {
      std::lock_guard lock(answer->mutex);
      if (!answer->replied) {
        answer->envelope = std::move(envelope);
        return;
      }
    }
    trace_answer(name, envelope);
    // Fails only once the event loop has ended, and with it the page.
    (void)a.page->run_script(answer_script(id, envelope));
  });
  shell::dispatch_call(a.commands, shell::Call{name, std::move(args), a.page, a.states, std::move(responder)});
  std::optional<Json> ready;
  {
    std::lock_guard lock(answer->mutex);
    answer->replied = true;
    ready = std::move(answer->envelope);
  }
  if (ready) {
    trace_answer(name, *ready);
    reply_with(reply, context, *ready);
  } else {
    reply_with(reply, context, Json{{"pending", id}});
  }
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && shell::is_page_origin(uri))
      webkit_policy_decision_use(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return true;
    default: return false;
  }
}

// WebKit's own menu offers Back, Forward, Stop and Reload, and a reload threw
// the page's unsaved edits away. Only the editing items stay (a text field's
// Cut, Copy, Paste); where none is left no menu shows. The editor's menu is
// the page's own and never reaches here.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> kept;
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    if (is_editing_action(webkit_context_menu_item_get_stock_action(entry))) kept.push_back(entry);
  }
  if (kept.empty()) return TRUE;
  for (WebKitContextMenuItem* entry : kept) g_object_ref_sink(entry);
  webkit_context_menu_remove_all(menu);
  for (WebKitContextMenuItem* entry : kept) {
    webkit_context_menu_append(menu, entry);
    g_object_unref(entry);
  }
  return FALSE;
}

void driver_loaded(GObject* view, GAsyncResult* result, gpointer data) {
  GError* raw_error = nullptr;
  const GObjectPtr<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
  const ErrorPtr error(raw_error);
  if (!error) return;
  base::log::error(std::string("smoke test: cannot load its driver: ") + error->message);
  request_exit(app_of(data), 1);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  App& a = app_of(data);
  if (a.self_check) {
    // Every finished load, reloads included, starts the driver afresh; the window stays hidden.
    const std::string_view loader = smoke::smoke_driver_loader_script();
    webkit_web_view_evaluate_javascript(view, loader.data(), static_cast<gssize>(loader.size()), nullptr, nullptr,
                                        nullptr, driver_loaded, &a);
    return;
  }
  // Fails only once the event loop has ended: no window is left to show.
  (void)post_to_main(a, [&a] {
    if (a.window) gtk_widget_show_all(a.window);
  });
}

// A web process that crashes takes the page with it: every later script and
// menu command would go nowhere. Say so, and load the page afresh a few times
// (a crash on every load must not loop); the page takes back its folder, its
// file and its unsaved texts from the Studio. The self-check fails instead.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  App& a = app_of(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  constexpr int kMostRestarts = 3;
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit" : "crashed";
  const bool restart = !a.self_check && a.page_restarts < kMostRestarts;
  base::log::error(std::string("The page's web process ") + why +
                   (restart ? "; the page is loaded again with its unsaved changes." : "."));
  if (a.self_check) return request_exit(a, 1);
  if (!restart) return;
  ++a.page_restarts;
  webkit_web_view_reload(view);
}

// The page reports its unsaved changes through `set_dirty` into the Studio's flag.
Task<void> confirm_close(App& a, std::shared_ptr<session::Studio> studio) {
  auto run_alert = [&a](shell::AlertRequest request) { return a.dialogs->run_alert(std::move(request)); };
  auto pending = shell::ask_to_save(
      run_alert, [&a] { emit_event(a, shell::command_event("save-all")); }, studio->dirty_flag(),
      shell::real_save_wait());
  bool go_on = co_await std::move(pending);
  if (!go_on) co_return;
  studio->set_dirty(false);
  // Fails only once the event loop has ended: the window is closed already.
  (void)post_to_main(a, [&a] {
    if (a.window) gtk_window_close(GTK_WINDOW(a.window));
  });
}

}  // namespace

void refresh_window_title(App& a) {
  if (!a.window) return;
  const char* page = a.web_view ? webkit_web_view_get_title(a.web_view) : nullptr;
  std::string title = page && *page ? page : "Stavel Studio";
  if (a.edited_mark) title = "• " + title;
  gtk_window_set_title(GTK_WINDOW(a.window), title.c_str());
}

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
  App& a = app_of(data);
  auto studio = a.states->try_get<session::Studio>();
  if (!studio || a.self_check || !studio->dirty()) return FALSE;
  asio::co_spawn(a.runtime->executor(), confirm_close(a, studio), asio::detached);
  return TRUE;
}

void send_drop(App& a, const char* kind, bool with_paths) {
  Json event = {{"kind", kind}};
  if (with_paths) event["paths"] = a.drop.paths;
  // Fails only when the page is gone, and with it the drop's target.
  (void)a.page->run_script("window.__stavelFileDrop && window.__stavelFileDrop(" + event.dump() + ")");
}

bool carries_files(GdkDragContext* context) {
  GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list) return true;
  return false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!carries_files(context)) return FALSE;
  App& a = app_of(data);
  DropState& s = a.drop;
  gdk_drag_status(context, GDK_ACTION_COPY, time);
  if (!s.inside) {
    s.inside = true;
    s.dropping = false;
    s.have_paths = false;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  } else if (s.have_paths) {
    send_drop(a, "over", true);
  }
  return TRUE;
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) {
  if (!carries_files(context)) return FALSE;
  app_of(data).drop.dropping = true;
  gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint,
                           guint time, gpointer user_data) {
  if (!carries_files(context)) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  App& a = app_of(user_data);
  DropState& s = a.drop;
  s.paths = Json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u)
      if (auto path = shell::file_url_path(*u)) s.paths.push_back(*path);
    g_strfreev(uris);
  }
  if (s.dropping) {
    send_drop(a, "drop", true);
    gtk_drag_finish(context, TRUE, FALSE, time);
    s.inside = false;
    s.dropping = false;
  } else {
    s.have_paths = true;
    send_drop(a, "enter", true);
  }
}

void on_drag_leave(GtkWidget*, GdkDragContext* context, guint, gpointer data) {
  if (!carries_files(context)) return;
  App& a = app_of(data);
  // GTK announces a leave right before a drop: tell the page only when no drop followed.
  // Fails only once the event loop has ended, when there is no page to tell.
  (void)post_to_main(a, [&a] {
    DropState& s = a.drop;
    if (s.dropping || !s.inside) return;
    s.inside = false;
    send_drop(a, "leave", false);
  });
}

// The self-check keeps the page's local storage and caches in its profile,
// never in the user's.
WebKitWebContext* self_check_context(const std::string& profile) {
  const std::string data = base::join_path(profile, "web-data"), cache = base::join_path(profile, "web-cache");
  const GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  return webkit_web_context_new_with_website_data_manager(manager.get());
}

}  // namespace

Result<Unit> build_main_window(App& a) {
  auto smoke = a.states->try_get<smoke::Smoke>();
  const smoke::SmokeFolder* self_check = smoke && smoke->folder ? &*smoke->folder : nullptr;
  // Like the default context, the self-check's own lasts as long as the process.
  WebKitWebContext* context = self_check ? self_check_context(self_check->profile) : webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_web_context_register_uri_scheme(context, std::string(shell::kPageScheme).c_str(), serve_page, &a, nullptr);
  webkit_web_context_register_uri_scheme(context, std::string(shell::kAssetScheme).c_str(), serve_asset, &a, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(shell::kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(shell::kAssetScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(shell::kAssetScheme).c_str());

  const GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), "invoke", nullptr))
    return fail("the page's command bridge could not be installed");
  g_signal_connect(content.get(), "script-message-with-reply-received::invoke", G_CALLBACK(on_invoke), &a);
  if (auto server = shell::AssetServer::start(a.runtime->executor(), a.asset_scope))
    a.asset_server = std::move(*server);
  else
    base::log::warning(server.error() + "; recordings will not play");
  if (a.asset_server) {
    // Where the page's players load local files from (the transport reads it).
    const std::string base =
        "Object.defineProperty(window, '__stavelMediaBase', {value: " + Json(a.asset_server->base_url()).dump() + "});";
    const std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>> script(
        webkit_user_script_new(base.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }
  if (self_check) {
    // Animation frames on plain timers, set up before the page's own scripts.
    const std::string timer(smoke::smoke_frame_timer_script());
    const std::unique_ptr<WebKitUserScript, Releaser<webkit_user_script_unref>> script(
        webkit_user_script_new(timer.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }

  // The page is our own and sounds only when the user plays the score, yet its
  // audio may start from a menu command or the self-check's clicks, which
  // WebKit's default policy would not count as the user's gesture.
  const GObjectPtr<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content.get(), "web-context",
                                            context, "website-policies", policies.get(), nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  if (tracing()) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &a);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &a);
  g_signal_connect(view, "notify::title",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { refresh_window_title(app_of(data)); }), &a);
  g_signal_connect(view, "drag-motion", G_CALLBACK(on_drag_motion), &a);
  g_signal_connect(view, "drag-drop", G_CALLBACK(on_drag_drop), &a);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(on_drag_data_received), &a);
  g_signal_connect(view, "drag-leave", G_CALLBACK(on_drag_leave), &a);

  // The self-check's window is never seen, yet mapped at full size: its page
  // counts as visible, so layout, observers and timers run as in a shown window.
  // It is an unmanaged window far off the screen, not an offscreen one: WebKit
  // counts a view in an offscreen window as in no window, and its media
  // elements then never start loading.
  GtkWidget* window = gtk_window_new(self_check ? GTK_WINDOW_POPUP : GTK_WINDOW_TOPLEVEL);
  if (self_check) {
    gtk_widget_set_size_request(window, 1280, 800);
    gtk_window_move(GTK_WINDOW(window), -20000, -20000);
  }
  gtk_window_set_title(GTK_WINDOW(window), "Stavel Studio");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  GdkGeometry geometry{};
  geometry.min_width = 900;
  geometry.min_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (a.menu_bar) gtk_box_pack_start(GTK_BOX(box), a.menu_bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), view, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &a);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     app_of(data).window = nullptr;
                     app_of(data).web_view = nullptr;
                     // The self-check's exit destroys the window after the loop ended.
                     if (gtk_main_level() > 0) gtk_main_quit();
                   }),
                   &a);
  a.window = window;
  a.web_view = WEBKIT_WEB_VIEW(view);
  a.page = std::make_shared<WebViewLink>(a);
  if (GtkAccelGroup* accel = GTK_ACCEL_GROUP(g_object_get_data(G_OBJECT(a.menu_bar), "accel")))
    gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  // Built hidden: the page-load hook shows it (the self-check's own window excepted).
  gtk_widget_show_all(box);
  if (self_check) gtk_widget_show_all(window);
  webkit_web_view_load_uri(a.web_view, (std::string(shell::kPageOrigin) + "/index.html").c_str());
  return Unit{};
}

void close_main_window(App& a) {
  if (a.window) gtk_window_close(GTK_WINDOW(a.window));
}

void end_self_check_web_processes(App& a, std::chrono::milliseconds patience) {
  if (!a.self_check || !a.window) return;
  // Borrowed: the context's own first reference is still ours.
  WebKitWebContext* context = a.web_view ? webkit_web_view_get_context(a.web_view) : nullptr;
  gtk_widget_destroy(a.window);
  if (context) g_object_unref(context);
  // WebKit's processes end once their connections close; the loop lets the
  // context's teardown and their exit notices through.
  const auto wait = [](std::chrono::steady_clock::time_point until) {
    for (;;) {
      while (g_main_context_iteration(nullptr, FALSE)) {}
      if (smoke::descendants_named(::getpid(), "WebKit").empty()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      g_usleep(20000);
    }
  };
  const auto start = std::chrono::steady_clock::now();
  const auto took = [&] {
    return static_cast<long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  };
  if (wait(start + patience)) {
    base::log::trace("trace: WebKit's processes ended within " + std::to_string(took()) + " ms");
    return;
  }
  for (pid_t pid : smoke::descendants_named(::getpid(), "WebKit")) ::kill(pid, SIGKILL);
  if (!wait(std::chrono::steady_clock::now() + std::chrono::seconds(2)))
    base::log::error("smoke test: WebKit's processes did not end");
  else
    base::log::trace("trace: WebKit's processes were ended after " + std::to_string(took()) + " ms");
}

}  // namespace stavel::gtk
