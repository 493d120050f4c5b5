// Native dialogs for asynchronous work: what a caller asks, what it gets, and
// the hop to the main thread that every dialog body runs on.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "stavel/base/oneshot.hpp"
#include "stavel/base/result.hpp"
#include "stavel/base/task.hpp"

namespace stavel::shell {

struct OpenPanelRequest {
  std::string title;
  std::vector<std::string> file_types;
  std::optional<std::string> message;
  std::optional<std::string> prompt;
  std::optional<std::string> directory;
  bool choose_files = false;
  bool choose_directories = false;
  bool create_directories = false;
  bool show_hidden = false;
};

struct SavePanelRequest {
  std::string title;
  std::vector<std::string> file_types;
  std::optional<std::string> prompt;
  std::optional<std::string> directory;
  std::optional<std::string> file_name;
  std::optional<std::string> checkbox;
  bool checkbox_on = false;
};

struct SaveAnswer {
  std::optional<std::string> path;
  bool checkbox_on = false;
};

struct AlertRequest {
  std::string message;
  std::string informative;
  std::vector<std::string> buttons;
};

inline constexpr const char* kDialogClosedText = "The dialog was closed with the application.";

// Posts a closure to the main thread; the error text when it cannot. A
// closure the main thread never runs is dropped, not run.
using MainPoster = std::function<Result<Unit>(std::function<void()>)>;

// How a dialog body gives its answer, later, from the main thread. Dropped
// unanswered (its dialog went with the window), it answers nothing.
template <class T>
using Answer = std::function<void(T)>;

// Runs `body` on the main thread, which shows its dialog and returns at once;
// awaits the answer that the dialog's response hands to it. No nested main
// loop runs: WebKit's timers and messages never run inside a dialog's wait.
template <class T>
Task<Result<T>> answered_on_main_thread(const MainPoster& post, std::function<void(Answer<T>)> body) {
  auto [sender, receiver] = base::Oneshot<T>::make();
  auto shared = std::make_shared<typename base::Oneshot<T>::Sender>(std::move(sender));
  std::function<void()> job = [shared, body = std::move(body)]() mutable {
    Answer<T> answer = [shared](T value) { shared->send(std::move(value)); };
    body(std::move(answer));
  };
  auto posted = post(std::move(job));
  shared.reset();
  if (!posted) co_return fail(std::move(posted).error());
  std::optional<T> answer = co_await receiver.wait();
  if (!answer) co_return fail(std::string(kDialogClosedText));
  co_return std::move(*answer);
}

// Runs `body` on the main thread and awaits its answer without blocking.
template <class T>
Task<Result<T>> on_main_thread(const MainPoster& post, std::function<T()> body) {
  std::function<void(Answer<T>)> run = [body = std::move(body)](Answer<T> answer) { answer(body()); };
  co_return co_await answered_on_main_thread<T>(post, std::move(run));
}

// The dialog bodies of the platform, run on the main thread: each shows its
// dialog and returns; the dialog's response calls the answer once.
struct DialogBodies {
  std::function<void(const OpenPanelRequest&, Answer<std::optional<std::string>>)> open_panel;
  std::function<void(const SavePanelRequest&, Answer<SaveAnswer>)> save_panel;
  std::function<void(const AlertRequest&, Answer<std::size_t>)> alert;
};

// The dialog operations for asynchronous callers.
class Dialogs {
 public:
  Dialogs(MainPoster post, DialogBodies bodies) : post_(std::move(post)), bodies_(std::move(bodies)) {}

  Task<Result<std::optional<std::string>>> open_panel(OpenPanelRequest request) {
    // Named: g++ 12 destroys a temporary inside a co_await expression twice.
    std::function<void(Answer<std::optional<std::string>>)> run =
        [body = bodies_.open_panel, request = std::move(request)](Answer<std::optional<std::string>> answer) {
          body(request, std::move(answer));
        };
    co_return co_await answered_on_main_thread<std::optional<std::string>>(post_, std::move(run));
  }
  Task<Result<SaveAnswer>> run_save_panel(SavePanelRequest request) {
    std::function<void(Answer<SaveAnswer>)> run = [body = bodies_.save_panel, request = std::move(request)](
                                                      Answer<SaveAnswer> answer) { body(request, std::move(answer)); };
    co_return co_await answered_on_main_thread<SaveAnswer>(post_, std::move(run));
  }
  Task<Result<std::optional<std::string>>> save_panel(SavePanelRequest request) {
    auto pending = run_save_panel(std::move(request));
    CO_TRY(SaveAnswer answer, co_await std::move(pending));
    co_return std::move(answer.path);
  }
  Task<Result<std::size_t>> run_alert(AlertRequest request) {
    std::function<void(Answer<std::size_t>)> run = [body = bodies_.alert,
                                                    request = std::move(request)](Answer<std::size_t> answer) {
      body(request, std::move(answer));
    };
    co_return co_await answered_on_main_thread<std::size_t>(post_, std::move(run));
  }

 private:
  MainPoster post_;
  DialogBodies bodies_;
};

}  // namespace stavel::shell
