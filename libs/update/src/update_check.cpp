/*
 * Drives one update check from the feed to the restart as a coroutine. `check_for_updates` takes
 * the shared `running` flag, does the blocking work through `on_blocking`, and asks the user
 * before installing. Every exit from its main block passes the point where the flag is given back,
 * and only then is a failure reported. The start-up check is the same path with `manual` false,
 * after a pause.
 */
#include "stavel/update/update_check.hpp"

#include "stavel/base/log.hpp"
#include "stavel/base/runtime.hpp"

namespace stavel::update {
namespace {

std::string trimmed(const std::string& text) {
  const char* space = " \t\r\n\f\v";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Carries the result past the release of the flag, where it picks the closing report.
enum class Outcome { fine, check_failed, update_failed };

}  // namespace

shell::AlertRequest up_to_date_alert(const std::string& version) {
  return {"Stavel Studio is up to date.", "Version " + version + " is the newest.", {"OK"}};
}

shell::AlertRequest update_available_alert(const update::Update& update) {
  std::string informative = "You have " + update.current_version + ".";
  // Shown as plain text: the alert body never reads markup.
  if (auto notes = trimmed(update.notes.value_or("")); !notes.empty()) informative += "\n\n" + notes;
  // The order matters: `check_for_updates` installs on answer 0, the first button.
  return {"Stavel Studio " + update.version + " is available.", informative, {"Install and Relaunch", "Later"}};
}

shell::AlertRequest check_failed_alert(const std::string& error) {
  return {"Stavel Studio could not check for updates.", error, {"OK"}};
}

shell::AlertRequest update_failed_alert(const std::string& error) {
  return {"Stavel Studio could not be updated.", error, {"OK"}};
}

Task<void> check_for_updates(std::shared_ptr<UpdateCheckHost> host, bool manual) {
  // `exchange` tests and sets in one step, so of two simultaneous calls one goes on. The other
  // returns at once without a dialog, even when manual.
  if (host->checking->running.exchange(true, std::memory_order_acq_rel)) co_return;
  Outcome outcome = Outcome::fine;
  std::string error;
  auto show = [&](shell::AlertRequest request) -> Task<Result<std::size_t>> {
    auto pending = host->run_alert(std::move(request));
    co_return co_await std::move(pending);
  };
  // Runs once; each `break` leads to the release of the flag below, which a `co_return` in here
  // would skip.
  do {
    // The network and the disk are blocking work: off the run time's threads.
    auto made = host->make_updater();
    if (!made) {
      outcome = Outcome::check_failed, error = std::move(made).error();
      break;
    }
    auto updater = std::make_shared<update::Updater>(std::move(*made));
    // The lambda holds its own reference, which keeps the updater alive while the blocking work
    // runs.
    auto checking = base::on_blocking([updater] { return updater->check(); });
    auto found = co_await std::move(checking);
    if (!found) {
      outcome = Outcome::check_failed, error = std::move(found).error();
      break;
    }
    if (!found->has_value()) {
      // Having nothing new is worth a dialog only to someone who asked.
      if (manual) {
        auto shown = show(up_to_date_alert(host->version));
        co_await std::move(shown);
      }
      break;
    }
    auto update = std::move(**found);
    auto asked = show(update_available_alert(update));
    auto answer = co_await std::move(asked);
    // A failed dialog counts as "Later": the outcome stays fine and nothing more is shown.
    if (!answer || *answer != 0) break;
    auto installing = base::on_blocking([updater, update] { return updater->download_and_install(update, {}, {}); });
    auto installed = co_await std::move(installing);
    if (!installed) {
      outcome = Outcome::update_failed, error = std::move(installed).error();
      break;
    }
    // The prompt comes after the install and decides only about the restart. Without a window
    // there is no prompt, and the restart is requested directly.
    if (host->unsaved()) {
      if (auto prompt = host->save_prompt()) {
        auto prompting = (*prompt)();
        bool go_on = co_await std::move(prompting);
        // The update stays installed; it starts with the next launch.
        if (!go_on) break;
      }
    }
    host->request_restart();
  } while (false);
  // Given back before a closing error dialog, so a new check may start.
  host->checking->running.store(false, std::memory_order_release);
  base::log::trace(manual ? "trace: manual update check ended" : "trace: start-up update check ended");
  if (outcome == Outcome::check_failed && manual) {
    auto shown = show(check_failed_alert(error));
    co_await std::move(shown);
  } else if (outcome == Outcome::check_failed) {
    // Nobody asked for the start-up check, so its failure goes to the error output instead of a
    // dialog.
    host->write_error("Check for Updates: " + error + "\n");
  } else if (outcome == Outcome::update_failed) {
    // Shown after a start-up check too, since the user chose to install by then.
    auto shown = show(update_failed_alert(error));
    co_await std::move(shown);
  }
}

// The coroutine holds `host` by value, so it stays alive through the pause and the check.
Task<void> startup_update_check(std::shared_ptr<UpdateCheckHost> host) {
  auto paused = host->sleep(kStartupCheckDelay);
  co_await std::move(paused);
  auto check = check_for_updates(host, false);
  co_await std::move(check);
}

}  // namespace stavel::update
