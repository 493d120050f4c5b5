// Update checks: one silent check after start-up and one per "Check for
// Updates…", the guard against two at once, the dialogs and the restart.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"
#include "stavel/shell/dialogs.hpp"
#include "stavel/update/updater.hpp"

namespace stavel::update {

// True while a check runs.
struct Checking {
  std::atomic<bool> running{false};
};

inline constexpr std::chrono::seconds kStartupCheckDelay{3};

// What a check needs of the application; tests script every part.
struct UpdateCheckHost {
  std::shared_ptr<Checking> checking;
  std::function<Result<update::Updater>()> make_updater;
  std::function<Task<Result<std::size_t>>(shell::AlertRequest)> run_alert;
  // The unsaved-changes prompt on the main window, or none without a window.
  std::function<std::optional<std::function<Task<bool>()>>()> save_prompt;
  std::function<bool()> unsaved;
  std::function<void()> request_restart;
  std::function<void(const std::string&)> write_error;
  std::function<Task<void>(std::chrono::nanoseconds)> sleep;
  std::string version;
};

shell::AlertRequest up_to_date_alert(const std::string& version);
shell::AlertRequest update_available_alert(const update::Update& update);
shell::AlertRequest check_failed_alert(const std::string& error);
shell::AlertRequest update_failed_alert(const std::string& error);

// Never fails towards its caller.
Task<void> check_for_updates(std::shared_ptr<UpdateCheckHost> host, bool manual);
// Pauses 3 s, then checks silently.
Task<void> startup_update_check(std::shared_ptr<UpdateCheckHost> host);

}  // namespace stavel::update
