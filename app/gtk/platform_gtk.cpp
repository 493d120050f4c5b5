// What the score workspace's commands use of the desktop: the GTK dialogs,
// the default URL handler, the window title's edited mark and the clipboard.
#include <gio/gio.h>

#include <algorithm>

#include "gtk/app.hpp"
#include "gtk/owned.hpp"
#include "commands/command_table.hpp"

namespace stavel::gtk {
namespace {

using namespace stavel::commands;

// Passes the commands' dialog requests on to the App's Dialogs, which must be set before the first
// call. Each request is taken by value, so the coroutine's frame keeps it.
class GtkDialogs final : public DialogProvider {
 public:
  explicit GtkDialogs(App& app) : app_(app) {}
  Task<Result<std::optional<std::string>>> open_panel(shell::OpenPanelRequest request) override {
    auto pending = app_.dialogs->open_panel(std::move(request));
    co_return co_await std::move(pending);
  }
  Task<Result<std::optional<commands::SaveChoice>>> save_panel(shell::SavePanelRequest request) override {
    auto pending = app_.dialogs->run_save_panel(std::move(request));
    auto answer = co_await std::move(pending);
    if (!answer) co_return fail(std::move(answer).error());
    // An answer without a path becomes a successful but empty result, so callers can tell a
    // dismissed dialog from one that failed.
    if (!answer->path) co_return std::optional<commands::SaveChoice>();
    co_return std::optional<commands::SaveChoice>(commands::SaveChoice{std::move(*answer->path), answer->checkbox_on});
  }
  Task<Result<std::size_t>> alert(shell::AlertRequest request) override {
    auto pending = app_.dialogs->run_alert(std::move(request));
    co_return co_await std::move(pending);
  }

 private:
  App& app_;
};

class DefaultHandler final : public Opener {
 public:
  Result<Unit> open_url(const std::string& url) override {
    GError* raw_error = nullptr;
    const bool launched = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &raw_error);
    // GLib fills in a plain pointer, which the owner then takes over; the message is copied into
    // the result before the owner frees it.
    const ErrorPtr error(raw_error);
    if (launched) return Unit{};
    return fail(std::string(error ? error->message : "The address could not be opened."));
  }
};

// The file manager's ShowItems over D-Bus; without one, the item's folder
// opens with the default handler.
class FileManagerReveal final : public Revealer {
 public:
  // Blocks the calling thread: the bus call alone may wait up to 5000 milliseconds before the
  // fallback starts.
  Result<Unit> reveal(const std::string& path) override {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    GFile* parent = g_file_get_parent(file);
    // The root folder has no parent and stands in for itself. The URI is duplicated so that both
    // strings can be freed alike below.
    char* parent_uri = parent ? g_file_get_uri(parent) : g_strdup(uri);
    std::string error_text;
    bool shown = false;
    GError* error = nullptr;
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error)) {
      // The "^as" part of the format reads this array up to its null entry.
      const char* items[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
      // Any reply counts as shown; its content is not read. A missing service or a timeout gives
      // no reply and sets the error.
      if (reply) {
        shown = true;
        g_variant_unref(reply);
      }
      g_object_unref(bus);
    }
    if (error) g_clear_error(&error);
    if (!shown) {
      shown = g_app_info_launch_default_for_uri(parent_uri, nullptr, &error);
      if (!shown) error_text = error ? error->message : "The file manager could not be opened.";
      if (error) g_error_free(error);
    }
    g_free(parent_uri);
    g_free(uri);
    if (parent) g_object_unref(parent);
    g_object_unref(file);
    if (!shown) return fail(std::move(error_text));
    return Unit{};
  }
};

// A special folder that is unset or not absolute gives way to $HOME/Music: with HOME=/home/a that
// is /home/a/Music. Whether the folder exists is not checked, and without HOME there is no answer.
std::optional<std::string> music_folder() {
  if (const char* music = g_get_user_special_dir(G_USER_DIRECTORY_MUSIC); music && music[0] == '/')
    return std::string(music);
  if (const char* home = g_getenv("HOME")) return std::string(home) + "/Music";
  return std::nullopt;
}

// The main window shows unsaved changes as a leading "• " before the page's title.
class TitleMark final : public EditedMark {
 public:
  explicit TitleMark(App& app) : app_(app) {}
  void set_edited_mark(bool edited) override {
    // Fails only once the event loop has ended: no title is left to mark.
    (void)post_to_main(app_, [&a = app_, edited] {
      a.edited_mark = edited;
      refresh_window_title(a);
    });
  }

 private:
  App& app_;
};

// The clipboard's image through GTK's asynchronous requests, its targets and
// then the first kind a chat takes, as its owner gives it: a *_wait_* call
// would run a nested main loop, and WebKit re-entrantly inside it.
class SystemClipboard final : public Clipboard {
 public:
  explicit SystemClipboard(App& app) : app_(app) {}
  // `run` asks for the offered targets, targets_received asks for the contents of one, and
  // contents_received answers; the coroutine waits for that answer.
  Task<Result<std::optional<ClipboardImage>>> image() override {
    std::function<void(ImageAnswer)> run = [](ImageAnswer answer) {
      gtk_clipboard_request_targets(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), targets_received,
                                    new Request{std::move(answer), nullptr});
    };
    shell::MainPoster post = [&a = app_](std::function<void()> job) { return post_to_main(a, std::move(job)); };
    co_return co_await shell::answered_on_main_thread<std::optional<ClipboardImage>>(post, std::move(run));
  }

 private:
  using ImageAnswer = shell::Answer<std::optional<ClipboardImage>>;
  // Travels through GTK's callbacks as a raw pointer. Each callback takes it back into a
  // unique_ptr first, so it is freed on every return unless passed on. `kind` points into kKinds
  // and needs no freeing.
  struct Request {
    ImageAnswer answer;
    const char* kind;
  };
  // In order of preference: a clipboard offering both JPEG and PNG gives the PNG.
  static constexpr const char* kKinds[] = {"image/png", "image/jpeg", "image/gif", "image/webp"};

  static void targets_received(GtkClipboard* clipboard, GdkAtom* targets, gint count, gpointer data) {
    std::unique_ptr<Request> request(static_cast<Request*>(data));
    const std::span<GdkAtom> offered(targets, targets ? static_cast<std::size_t>(std::max(count, 0)) : 0);
    for (const char* kind : kKinds) {
      const GdkAtom atom = gdk_atom_intern_static_string(kind);
      if (std::find(offered.begin(), offered.end(), atom) == offered.end()) continue;
      request->kind = kind;
      // Ownership moves to contents_received here, so `request` is empty afterwards and must not
      // be used again.
      gtk_clipboard_request_contents(clipboard, atom, contents_received, request.release());
      return;
    }
    request->answer(std::nullopt);
  }

  static void contents_received(GtkClipboard*, GtkSelectionData* selection, gpointer data) {
    const std::unique_ptr<Request> request(static_cast<Request*>(data));
    const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
    // A failed transfer has a negative length; it and an empty one both answer "no image", not an
    // error.
    if (length <= 0) return request->answer(std::nullopt);
    const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
    // The bytes belong to GTK's selection, so they are copied while the callback runs.
    request->answer(ClipboardImage{request->kind, std::string(bytes, static_cast<std::size_t>(length))});
  }

  App& app_;
};

}  // namespace

// Several of these objects keep a reference to the App, which must outlive them. The music folder
// is looked up once, here.
std::shared_ptr<commands::CommandPlatform> gtk_command_platform(App& a) {
  return std::make_shared<commands::CommandPlatform>(commands::CommandPlatform{
      std::make_shared<GtkDialogs>(a), std::make_shared<DefaultHandler>(), std::make_shared<TitleMark>(a), a.self_check,
      std::make_shared<FileManagerReveal>(), music_folder(), std::make_shared<SystemClipboard>(a)});
}

}  // namespace stavel::gtk
