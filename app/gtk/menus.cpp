// The menu bar, File > Open Recent and what a chosen item does.

#include "gtk/app.hpp"
#include "stavel/base/log.hpp"
#include "stavel/shell/event_sink.hpp"
#include "stavel/shell/recent_label.hpp"

namespace stavel::gtk {

namespace {

constexpr const char* kLearningManual = "https://lilypond.org/doc/v2.24/Documentation/learning/";

// Takes the id an activated item carries and picks one of two ways: ids in `forwarded` go to the
// page as a command event, the others are handled natively below. An id that matches neither does
// nothing and logs nothing, so a new page command needs its id both on the item and in this list.
void on_menu_event(App& a, const std::string& id) {
  static constexpr std::string_view forwarded[] = {"new-score", "open-file",     "open-folder",    "save",
                                                   "save-all",  "export-midi",   "toggle-sidebar", "preview-full-width",
                                                   "welcome",   "setup-lilypond"};
  for (std::string_view f : forwarded)
    if (id == f) return emit_event(a, shell::command_event(id));
  // "recent:" is seven characters, so "recent:/home/a/x.ly" yields the path "/home/a/x.ly", and
  // later colons in a path survive. "recent-clear" has a dash in the seventh place and falls
  // through to its own test.
  if (id.starts_with("recent:")) {
    Json event;
    event["type"] = "openRecent";
    event["path"] = id.substr(7);
    return emit_event(a, event);
  }
  if (id == "learn") {
    g_app_info_launch_default_for_uri(kLearningManual, nullptr, nullptr);
    return;
  }
  if (id == "recent-clear") clear_recent_task(a);
  if (id == "check-for-updates") spawn_update_check(a, true);
}

void activate_id(GtkMenuItem* item, gpointer data) {
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "id"));
  // The call copies the id into a temporary string, so the handler can go on using it even if the
  // item is destroyed meanwhile. An item without an id is ignored.
  if (id) on_menu_event(*static_cast<App*>(data), id);
}

// An item that carries its id and reports it with the App when activated.
GtkWidget* id_item(App& a, const char* label, const std::string& id) {
  // A plain label, not a mnemonic one: an underscore in a recent file's name must show as it is.
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  // The item owns a copy of the id and frees it with itself, so callers may pass a temporary, as
  // rebuild_open_recent does.
  g_object_set_data_full(G_OBJECT(item), "id", g_strdup(id.c_str()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(activate_id), &a);
  return item;
}

// Splits text such as "<Control><Shift>o" into the key o and the Control and Shift modifiers. A
// null accelerator leaves the item without a shortcut.
void add_accelerator(GtkWidget* item, GtkAccelGroup* accel, const char* accelerator) {
  if (!accelerator) return;
  guint key = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(accelerator, &key, &mods);
  gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
}

GtkWidget* text_item(App& a, GtkAccelGroup* accel, const char* id, const char* label,
                     const char* accelerator = nullptr) {
  GtkWidget* item = id_item(a, label, id);
  add_accelerator(item, accel, accelerator);
  return item;
}

using Action = void (*)(App&);

// What an action item's handler needs, one heap copy for each item, freed when its signal closure
// goes. Action is a plain function pointer, so the lambdas given for it cannot capture and reach
// their state through the App.
struct MenuAction {
  App* app;
  Action action;
};

GtkWidget* action_item(App& a, GtkAccelGroup* accel, const char* label, Action action,
                       const char* accelerator = nullptr) {
  // Unlike text_item, this label reads an underscore as marking the access key: "_Quit" shows as
  // Quit with Q as its key.
  GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        const auto* m = static_cast<const MenuAction*>(data);
        m->action(*m->app);
      }),
      new MenuAction{&a, action}, [](gpointer data, GClosure*) { delete static_cast<MenuAction*>(data); },
      GConnectFlags(0));
  add_accelerator(item, accel, accelerator);
  return item;
}

GtkWidget* submenu(GtkWidget* bar, const char* title, std::initializer_list<GtkWidget*> items) {
  GtkWidget* top = gtk_menu_item_new_with_mnemonic(title);
  GtkWidget* menu = gtk_menu_new();
  // Appending hands each new, floating item to the menu, as the menu itself goes to `top` and
  // `top` to the bar. The returned pointer is therefore borrowed and lasts as long as the bar
  // keeps it.
  for (GtkWidget* item : items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  return top;
}

GtkWidget* separator() { return gtk_separator_menu_item_new(); }

void run_editing(App& a, const char* command) {
  if (a.web_view) webkit_web_view_execute_editing_command(a.web_view, command);
}

void show_about(App& a) {
  // The context must be set before this item can be chosen, as the optional is read without a
  // test.
  const shell::AppContext& context = *a.context;
  std::string comments = context.description;
  // Without checks, say so: updates come another way.
  if (auto off = updates_off(a); off == UpdatesOff::no_source)
    comments += "\n\nThis build does not check for updates.";
  else if (off == UpdatesOff::not_installed)
    comments += "\n\nThis copy checks for updates only once it is installed.";
  // The arguments are name and value pairs that the final nullptr ends.
  gtk_show_about_dialog(a.window ? GTK_WINDOW(a.window) : nullptr, "program-name", context.product_name.c_str(),
                        "version", context.version.c_str(), "comments", comments.c_str(), nullptr);
}

}  // namespace

// Builds the whole bar but neither shows it nor puts it in a window; that is left to the caller,
// as is filling Open Recent.
Result<Unit> build_menu_bar(App& a) {
  GtkAccelGroup* accel = gtk_accel_group_new();
  GtkWidget* bar = gtk_menu_bar_new();
  // The bar takes over the only reference made here to the accelerator group and releases it when
  // the bar goes. The shortcuts work only once the group, found under "accel", is attached to a
  // window.
  g_object_set_data_full(G_OBJECT(bar), "accel", accel, g_object_unref);

  // Quit closes the window as the user would, so unsaved changes are asked about.
  GtkWidget* app_menu = submenu(bar, "_Stavel Studio",
                                {action_item(a, accel, "_About Stavel Studio", show_about), separator(),
                                 action_item(a, accel, "_Quit", close_main_window, "<Control>q")});
  if (updates_on(a)) {
    GtkWidget* items = gtk_menu_item_get_submenu(GTK_MENU_ITEM(app_menu));
    // The menu holds About at 0, the separator at 1 and Quit at 2, so inserting at 1 puts the
    // check directly below About. Whether it appears is settled once, when the bar is built.
    gtk_menu_shell_insert(GTK_MENU_SHELL(items), text_item(a, accel, "check-for-updates", "Check for Updates…"), 1);
  }

  GtkWidget* recent = gtk_menu_item_new_with_label("Open Recent");
  g_object_set_data_full(G_OBJECT(recent), "id", g_strdup("open-recent"), g_free);
  a.open_recent_menu = gtk_menu_new();
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(recent), a.open_recent_menu);
  submenu(bar, "_File",
          {text_item(a, accel, "new-score", "New Score…", "<Control>n"),
           text_item(a, accel, "open-file", "Open Score…", "<Control>o"),
           text_item(a, accel, "open-folder", "Open Folder…", "<Control><Shift>o"), recent, separator(),
           text_item(a, accel, "save", "Save", "<Control>s"),
           text_item(a, accel, "save-all", "Save All", "<Control><Alt>s"), separator(),
           text_item(a, accel, "export-midi", "Export MIDI…"), separator(),
           action_item(a, accel, "_Close Window", close_main_window, "<Control>w")});

  // No accelerators here: the editor in the page handles these keys itself.
  submenu(
      bar, "_Edit",
      {action_item(a, accel, "_Undo", [](App& app) { run_editing(app, WEBKIT_EDITING_COMMAND_UNDO); }),
       action_item(a, accel, "_Redo", [](App& app) { run_editing(app, WEBKIT_EDITING_COMMAND_REDO); }), separator(),
       action_item(a, accel, "Cu_t", [](App& app) { run_editing(app, WEBKIT_EDITING_COMMAND_CUT); }),
       action_item(a, accel, "_Copy", [](App& app) { run_editing(app, WEBKIT_EDITING_COMMAND_COPY); }),
       action_item(a, accel, "_Paste", [](App& app) { run_editing(app, WEBKIT_EDITING_COMMAND_PASTE); }),
       action_item(a, accel, "Select _All", [](App& app) { run_editing(app, WEBKIT_EDITING_COMMAND_SELECT_ALL); })});

  submenu(bar, "_View",
          {text_item(a, accel, "toggle-sidebar", "Toggle Sidebar", "<Control>b"),
           text_item(a, accel, "preview-full-width", "Preview Full Width", "<Control><Alt>Return")});

  submenu(bar, "_Window",
          {action_item(a, accel, "Mi_nimize",
                       [](App& app) {
                         if (app.window) gtk_window_iconify(GTK_WINDOW(app.window));
                       }),
           action_item(a, accel, "_Zoom", [](App& app) {
             // The window is looked up when the item is chosen, not when the menu is built, so a
             // missing window makes this a no-op.
             GtkWindow* window = app.window ? GTK_WINDOW(app.window) : nullptr;
             if (!window) return;
             if (gtk_window_is_maximized(window))
               gtk_window_unmaximize(window);
             else
               gtk_window_maximize(window);
           })});

  submenu(bar, "_Help",
          {text_item(a, accel, "welcome", "Welcome"), text_item(a, accel, "setup-lilypond", "Set Up LilyPond…"),
           separator(), text_item(a, accel, "learn", "LilyPond Learning Manual")});
  a.menu_bar = bar;
  return Unit{};
}

// Main thread only, since it changes widgets. Before build_menu_bar has run it reports success and
// the paths are not kept, so the list must be given again afterwards.
Result<Unit> rebuild_open_recent(App& a, const std::vector<std::string>& paths) {
  GtkWidget* menu = a.open_recent_menu;
  if (!menu) return Unit{};
  // This list is a copy, so destroying the items, which takes them out of the menu, does not
  // disturb the walk. Only the list itself is left to free.
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* c = children; c; c = c->next) gtk_widget_destroy(GTK_WIDGET(c->data));
  g_list_free(children);
  auto labels = shell::recent_item_labels(paths, shell::home_for_labels());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Labels are matched to paths by index, so there must be one for each path. Two paths give two
    // items, a separator and Clear Menu; no paths give only a greyed-out Clear Menu.
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), id_item(a, labels[i].c_str(), "recent:" + paths[i]));
  }
  if (!paths.empty()) gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator());
  GtkWidget* clear = id_item(a, "Clear Menu", "recent-clear");
  gtk_widget_set_sensitive(clear, !paths.empty());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), clear);
  // New GTK widgets start hidden; without this the refilled items would not appear.
  gtk_widget_show_all(menu);
  return Unit{};
}

// The closure owns the paths, so the caller's list may go before the main thread runs it. The
// page's event is sent at once from the calling thread, even when posting failed, and may arrive
// before the menu is rebuilt. It carries no paths, only the news of a change.
void on_recent_changed(App& a, std::vector<std::string> paths) {
  auto posted = post_to_main(a, [&a, paths = std::move(paths)] {
    if (auto rebuilt = rebuild_open_recent(a, paths); !rebuilt) base::log::warning("Open Recent: " + rebuilt.error());
  });
  if (!posted) base::log::warning("Open Recent: " + posted.error());
  Json event;
  event["type"] = "recentChanged";
  emit_event(a, event);
}

}  // namespace stavel::gtk
