// What the score workspace's commands use of the desktop: the GTK dialogs,
// the default URL handler and the window title's edited mark.
#include <gio/gio.h>

#include "gtk/app.hpp"
#include "gtk/owned.hpp"
#include "commands/command_table.hpp"

namespace stavel::gtk {
namespace {

using namespace stavel::commands;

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
    const ErrorPtr error(raw_error);
    if (launched) return Unit{};
    return fail(std::string(error ? error->message : "The address could not be opened."));
  }
};

// The main window shows unsaved changes as a leading "• " before the page's title.
class TitleMark final : public EditedMark {
 public:
  explicit TitleMark(App& app) : app_(app) {}
  void set_edited_mark(bool edited) override {
    post_to_main(app_, [&a = app_, edited] {
      a.edited_mark = edited;
      refresh_window_title(a);
    });
  }

 private:
  App& app_;
};

}  // namespace

std::shared_ptr<commands::CommandPlatform> gtk_command_platform(App& a) {
  return std::make_shared<commands::CommandPlatform>(
      commands::CommandPlatform{std::make_shared<GtkDialogs>(a), std::make_shared<DefaultHandler>(),
                                std::make_shared<TitleMark>(a), a.self_check});
}

}  // namespace stavel::gtk
