// The dialog bodies on GTK: file choosers and message dialogs, shown modal on
// the main thread and answered from their response signal. None runs a nested
// main loop: inside one, WebKit's timers and messages and our posted jobs ran
// re-entrantly, and WebKit's heap was found corrupted after a dialog that
// outlasted its idle release.
#include <cstdlib>

#include "gtk/app.hpp"
#include "gtk/owned.hpp"
#include "stavel/base/json.hpp"
#include "stavel/base/log.hpp"
#include "stavel/base/text.hpp"

namespace stavel::gtk {

namespace {

bool on_main_thread_check() {
  if (g_main_context_is_owner(g_main_context_default())) return true;
  base::log::error("dialogs run on the main thread");
  std::abort();
}

GtkWindow* parent_window(const App& a) { return a.window ? GTK_WINDOW(a.window) : nullptr; }

// Says whether a response ends the dialog.
using OnResponse = std::function<bool(GtkDialog*, int response)>;

void on_dialog_response(GtkDialog* dialog, int response, gpointer data) {
  // The handler is not touched after the destroy, which frees it.
  if ((*static_cast<OnResponse*>(data))(dialog, response)) gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Shows `dialog` modal over its parent and returns; each response goes to
// `on_response` until one ends the dialog, which destroys it and the handler
// with what it holds. A dialog that goes with its window answers nothing.
void show_modal(GtkWidget* dialog, OnResponse on_response) {
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(on_dialog_response), new OnResponse(std::move(on_response)),
      [](gpointer data, GClosure*) { delete static_cast<OnResponse*>(data); }, GConnectFlags{});
  gtk_window_present(GTK_WINDOW(dialog));
}

void configure_panel(GtkFileChooser* chooser, const std::optional<std::string>& directory,
                     const std::vector<std::string>& file_types) {
  if (directory && base::is_valid_utf8(*directory)) gtk_file_chooser_set_current_folder(chooser, directory->c_str());
  if (file_types.empty()) return;
  GtkFileFilter* filter = gtk_file_filter_new();
  std::string name;
  for (const auto& ext : file_types) {
    // Patterns are case-sensitive: take the extension in either case.
    std::string pattern = "*.";
    for (char c : ext) {
      char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (lower == upper)
        pattern += c;
      else
        pattern += std::string("[") + lower + upper + "]";
    }
    gtk_file_filter_add_pattern(filter, pattern.c_str());
    name += (name.empty() ? "*." : ", *.") + ext;
  }
  gtk_file_filter_set_name(filter, name.c_str());
  gtk_file_chooser_add_filter(chooser, filter);
}

std::optional<std::string> chosen_path(GtkFileChooser* chooser) {
  const GCharPtr path(gtk_file_chooser_get_filename(chooser));
  if (!path) return std::nullopt;
  return std::string(path.get());
}

void show_open_panel(GtkWindow* parent, const shell::OpenPanelRequest& r,
                     shell::Answer<std::optional<std::string>> done) {
  on_main_thread_check();
  const bool folders = r.choose_directories && !r.choose_files;
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      r.title.c_str(), parent, folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "_Cancel", GTK_RESPONSE_CANCEL, r.prompt ? r.prompt->c_str() : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  configure_panel(chooser, r.directory, r.file_types);
  if (r.message) {
    GtkWidget* label = gtk_label_new(r.message->c_str());
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_widget_show(label);
    gtk_file_chooser_set_extra_widget(chooser, label);
  }
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, r.create_directories);
  gtk_file_chooser_set_show_hidden(chooser, r.show_hidden);
  // GTK's open dialog picks files only: accepting a folder opens it. Where a
  // folder may be the answer, a button of its own takes the selected folder,
  // or the one being shown.
  constexpr int kChooseFolder = 1;
  const bool files_or_folders = r.choose_files && r.choose_directories;
  if (files_or_folders) gtk_dialog_add_button(GTK_DIALOG(dialog), "Choose _Folder", kChooseFolder);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  show_modal(dialog, [files_or_folders, done = std::move(done)](GtkDialog* shown, int response) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(shown);
    std::optional<std::string> answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      answer = chosen_path(chooser);
    } else if (files_or_folders && response == kChooseFolder) {
      answer = chosen_path(chooser);
      if (!answer || !g_file_test(answer->c_str(), G_FILE_TEST_IS_DIR)) {
        const GCharPtr current(gtk_file_chooser_get_current_folder(chooser));
        answer = current ? std::optional<std::string>(current.get()) : std::nullopt;
      }
    }
    done(std::move(answer));
    return true;
  });
}

void show_save_panel(GtkWindow* parent, const shell::SavePanelRequest& r, shell::Answer<shell::SaveAnswer> done) {
  on_main_thread_check();
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new(r.title.c_str(), parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel", GTK_RESPONSE_CANCEL,
                                  r.prompt ? r.prompt->c_str() : "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  configure_panel(chooser, r.directory, r.file_types);
  if (r.file_name) gtk_file_chooser_set_current_name(chooser, r.file_name->c_str());
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (r.checkbox) {
    gtk_file_chooser_add_choice(chooser, "checkbox", r.checkbox->c_str(), nullptr, nullptr);
    gtk_file_chooser_set_choice(chooser, "checkbox", r.checkbox_on ? "true" : "false");
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  show_modal(dialog, [checkbox = r.checkbox.has_value(), done = std::move(done)](GtkDialog* shown, int response) {
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(shown);
    shell::SaveAnswer answer;
    if (response == GTK_RESPONSE_ACCEPT) {
      answer.path = chosen_path(chooser);
      if (checkbox && answer.path) {
        const char* state = gtk_file_chooser_get_choice(chooser, "checkbox");
        answer.checkbox_on = state && std::string_view(state) == "true";
      }
    }
    done(std::move(answer));
    return true;
  });
}

void show_alert(GtkWindow* parent, const shell::AlertRequest& r, shell::Answer<std::size_t> done) {
  on_main_thread_check();
  GtkWidget* dialog =
      gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s", r.message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", r.informative.c_str());
  for (std::size_t i = 0; i < r.buttons.size(); ++i)
    gtk_dialog_add_button(GTK_DIALOG(dialog), r.buttons[i].c_str(), static_cast<int>(1000 + i));
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1000);
  std::optional<std::size_t> cancel;
  for (std::size_t i = 0; i < r.buttons.size(); ++i)
    if (r.buttons[i] == "Cancel") cancel = i;
  // Escape and the close button answer "Cancel" where there is one. Without
  // one an alert is answered only by its buttons: a dismissal must not stand
  // for the first button, which may be "Install and Relaunch".
  if (!cancel) {
    gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
    // A dialog destroys itself on Escape unless a delete-event handler says it is handled.
    g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
  }
  base::log::trace(
      "trace: alert shown " +
      nlohmann::json{{"message", r.message}, {"informative", r.informative}, {"buttons", r.buttons}}.dump());
  show_modal(dialog, [cancel, done = std::move(done)](GtkDialog*, int response) {
    std::size_t answer = 0;
    if (response >= 1000)
      answer = static_cast<std::size_t>(response - 1000);
    else if (response == GTK_RESPONSE_DELETE_EVENT && !cancel)
      return false;  // stays open
    else
      answer = cancel.value_or(0);
    base::log::trace("trace: alert answered " + std::to_string(answer));
    done(answer);
    return true;
  });
}

}  // namespace

// Each dialog is modal to the main window of the moment, if any.
shell::DialogBodies gtk_dialog_bodies(App& a) {
  return {[&a](const shell::OpenPanelRequest& r, shell::Answer<std::optional<std::string>> done) {
            show_open_panel(parent_window(a), r, std::move(done));
          },
          [&a](const shell::SavePanelRequest& r, shell::Answer<shell::SaveAnswer> done) {
            show_save_panel(parent_window(a), r, std::move(done));
          },
          [&a](const shell::AlertRequest& r, shell::Answer<std::size_t> done) {
            show_alert(parent_window(a), r, std::move(done));
          }};
}

}  // namespace stavel::gtk
