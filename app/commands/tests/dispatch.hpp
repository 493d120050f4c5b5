// Calls through the dispatcher as the page makes them, over a Studio with
// every state the commands look up, scripted dialogs and a recording desktop.
#pragma once

#include <chrono>
#include <future>

#include "commands/command_table.hpp"
#include "fixture.hpp"
#include "stavel/shell/event_sink.hpp"

namespace stavel::commands::testing {

// Notes the addresses and reports success without opening anything, so tests can count what would
// have reached the desktop.
struct RecordingOpener : Opener {
  std::vector<std::string> opened;
  Result<Unit> open_url(const std::string& url) override {
    opened.push_back(url);
    return Unit{};
  }
};

struct RecordingMark : EditedMark {
  std::vector<bool> marks;
  void set_edited_mark(bool edited) override { marks.push_back(edited); }
};

struct RecordingRevealer : Revealer {
  std::vector<std::string> shown;
  Result<Unit> reveal(const std::string& path) override {
    shown.push_back(path);
    return Unit{};
  }
};

// A clipboard that holds what the test put on it: nothing, an image or a failure.
struct HeldClipboard : Clipboard {
  // Three states in one value: a failure, a success without an image (the default), and a success
  // with one.
  Result<std::optional<ClipboardImage>> held = std::optional<ClipboardImage>();
  HeldClipboard() = default;
  explicit HeldClipboard(Result<std::optional<ClipboardImage>> image) : held(std::move(image)) {}
  Task<Result<std::optional<ClipboardImage>>> image() override { co_return held; }
};

// Stands for a calling window. Scripts sent to it are dropped and reported as run; passing a null
// page instead plays a call from no window.
struct SomePage : shell::PageLink {
  Result<Unit> run_script(std::string) override { return Unit{}; }
};

// The recorders are shared between this object and the commands, so a test reads from a member
// what a command did through the platform.
struct Dispatch : Fixture {
  std::shared_ptr<shell::States> states = std::make_shared<shell::States>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingMark> mark = std::make_shared<RecordingMark>();
  std::shared_ptr<RecordingRevealer> revealer = std::make_shared<RecordingRevealer>();
  std::shared_ptr<HeldClipboard> clipboard = std::make_shared<HeldClipboard>();
  // Built from the members above and the fixture's `dialogs`, so it must stay declared after them:
  // members are initialized in the order of declaration.
  std::shared_ptr<CommandPlatform> platform = std::make_shared<CommandPlatform>(
      CommandPlatform{dialogs, opener, mark, false, revealer, std::nullopt, clipboard});
  std::span<const shell::CommandEntry> table;

  // The span is kept as given, so the table must outlive this object. Loading comes before the
  // Studio is handed to the states.
  explicit Dispatch(std::span<const shell::CommandEntry> commands = score_command_table()) : table(commands) {
    load();
    states->manage(studio);
    states->manage(std::make_shared<shell::EventSinkSlot>());
    states->manage(platform);
  }

  // The call's answer envelope, {"ok": …} or {"err": …}, once it comes.
  Json call(const std::string& name, Json args, std::shared_ptr<shell::PageLink> page = std::make_shared<SomePage>()) {
    // Shared with the responder, so an answer that arrives after the time limit still has a
    // promise to settle once this call has returned.
    auto answered = std::make_shared<std::promise<Json>>();
    auto future = answered->get_future();
    shell::dispatch_call(
        table,
        shell::Call{name, std::move(args), std::move(page), states,
                    std::make_shared<shell::Responder>([answered](Json envelope) { answered->set_value(envelope); })});
    // A bare string is neither envelope, so a comparison with `ok` or `err` fails and prints it
    // instead of hanging the run.
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return "no answer";
    return future.get();
  }
};

inline Json err(const std::string& text) { return Json{{"err", text}}; }
inline Json ok(Json value) { return Json{{"ok", std::move(value)}}; }

}  // namespace stavel::commands::testing
