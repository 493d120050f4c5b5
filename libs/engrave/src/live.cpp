/*
 * Recompiles scores while the user types. Edited texts are kept in the shared LiveState, and the
 * paths that still need a run wait in pending_ until a timer or the live switch starts live_run.
 * That run takes the whole batch, asks the compiler for each file's root and requests one compile
 * per distinct root. The state's mutex guards texts and the live flag, while the preview's own
 * mutex guards pending paths and timers; no method here holds both at once.
 */
#include "stavel/engrave/live.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <algorithm>

#include "stavel/base/oneshot.hpp"

namespace stavel::engrave {
namespace {

// Compares with same_path rather than by bytes, so two spellings that it treats as one file take
// one place.
void add_unique(std::vector<std::string>& paths, const std::string& path) {
  if (std::none_of(paths.begin(), paths.end(), [&](const std::string& p) { return base::same_path(p, path); }))
    paths.push_back(path);
}

// A compile of its own that holds the compiler until it ends.
Task<void> request_compile(std::shared_ptr<LiveCompiler> compiler, std::string root) {
  auto pending = compiler->request_job(std::move(root));
  co_await std::move(pending);
}

}  // namespace

// Empty while live preview is off, even if edited texts are stored; edited_texts returns them in
// either case.
base::PathTextMap LiveState::unsaved_texts() const {
  std::lock_guard lock(mutex_);
  base::PathTextMap out;
  if (!live_) return out;
  for (const Entry& e : entries_) out.emplace(e.path, e.text);
  return out;
}

std::vector<std::pair<std::string, std::string>> LiveState::edited_texts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(entries_.size());
  for (const Entry& e : entries_) out.emplace_back(e.path, e.text);
  return out;
}

LivePreview::LivePreview(asio::any_io_executor executor, std::shared_ptr<LiveCompiler> compiler,
                         std::shared_ptr<LiveState> state, DelayTimer timer)
    : executor_(std::move(executor)),
      compiler_(std::move(compiler)),
      state_(std::move(state)),
      timer_(timer ? std::move(timer) : steady_delay_timer(executor_)) {}

void LivePreview::note_edited_text(const base::Guarded<PathState>& paths, const Json& file,
                                   std::optional<std::string> text) {
  const auto checked = require_absolute_path(paths, file);
  if (!checked) return;
  // Stored and pending paths are both in this absolute form.
  const std::string path = base::absolutize(*checked);
  // No text means the file has no unsaved edit any more. A timer already running is left alone:
  // its run finds the path gone and, with nothing else pending, requests nothing.
  if (!text) {
    {
      std::lock_guard lock(state_->mutex_);
      std::erase_if(state_->entries_, [&](const LiveState::Entry& e) { return base::same_path(e.path, path); });
    }
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const std::string& p) { return base::same_path(p, path); });
    return;
  }
  {
    std::lock_guard lock(state_->mutex_);
    auto it = std::find_if(state_->entries_.begin(), state_->entries_.end(),
                           [&](const LiveState::Entry& e) { return base::same_path(e.path, path); });
    if (it != state_->entries_.end()) {
      // An unchanged text must not restart the typing delay or cause another compile.
      if (it->text == *text) return;
      it->text = std::move(*text);
    } else {
      state_->entries_.push_back({path, std::move(*text)});
    }
    // The text is stored even with live preview off, because set_live_preview queues the stored
    // entries when it is switched on.
    if (!state_->live_) return;
  }
  std::lock_guard lock(mutex_);
  add_unique(pending_, path);
  // Each edit restarts the typing delay, but the longest wait runs on from the first edit of the
  // batch. Without it, steady typing would put off the run for as long as it lasts.
  if (typing_timer_) typing_timer_();
  typing_timer_ = schedule_live_run(typing_delay);
  if (!longest_timer_) longest_timer_ = schedule_live_run(longest_wait);
}

LivePreview::Cancel LivePreview::schedule_live_run(std::chrono::milliseconds delay) {
  // The callback owns a reference, so the object must be held by a shared_ptr and lives at least
  // as long as the timer keeps the callback.
  return timer_(delay, [self = shared_from_this()] { self->spawn_live_task(); });
}

void LivePreview::spawn_live_task() { asio::co_spawn(executor_, live_run(shared_from_this()), asio::detached); }

// The caller holds mutex_. Clearing the handles lets the next edit start a new longest wait.
void LivePreview::cancel_timers_locked() {
  if (typing_timer_) typing_timer_();
  if (longest_timer_) longest_timer_();
  typing_timer_ = nullptr;
  longest_timer_ = nullptr;
}

Task<void> LivePreview::live_run(std::shared_ptr<LivePreview> self) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(self->mutex_);
    // Whichever timer fired, the other is cancelled too, so one batch does not get a second run.
    self->cancel_timers_locked();
    paths = std::exchange(self->pending_, {});
  }
  // Roots are resolved for all files at once; results keep the files' order.
  std::vector<base::Oneshot<std::optional<std::string>>::Receiver> roots;
  for (const std::string& path : paths) {
    auto [sender, receiver] = base::Oneshot<std::optional<std::string>>::make();
    roots.push_back(std::move(receiver));
    asio::co_spawn(
        self->executor_,
        [](std::shared_ptr<LiveCompiler> compiler, std::string file,
           base::Oneshot<std::optional<std::string>>::Sender out) -> Task<void> {
          // If this throws, the sender goes unsent and the receiver below yields none, so one bad
          // file does not stop the others.
          auto root = co_await compiler->resolve_root_job(std::move(file));
          out.send(std::move(root));
        }(self->compiler_, path, std::move(sender)),
        asio::detached);
  }
  std::vector<std::optional<std::string>> resolved;
  for (auto& receiver : roots) {
    auto root = co_await receiver.wait();
    resolved.push_back(root ? std::move(*root) : std::nullopt);
  }
  {
    std::lock_guard lock(self->state_->mutex_);
    // Live preview may have been switched off while the roots were being resolved.
    if (!self->state_->live_) co_return;
  }
  std::vector<std::string> requested;
  for (auto& root : resolved) {
    // Two edited files included by the same score resolve to one root and need one compile.
    if (!root ||
        std::any_of(requested.begin(), requested.end(), [&](const auto& r) { return base::same_path(r, *root); }))
      continue;
    requested.push_back(*root);
    asio::co_spawn(self->executor_, request_compile(self->compiler_, *root), asio::detached);
  }
}

void LivePreview::set_live_preview(bool on) {
  std::vector<std::string> paths;
  {
    std::lock_guard lock(state_->mutex_);
    if (state_->live_ == on) return;
    // Cleared before the timers are cancelled, so a run already under way stops at its own check
    // of the flag.
    state_->live_ = on;
    for (const auto& e : state_->entries_) paths.push_back(e.path);
  }
  if (on) {
    if (paths.empty()) return;
    {
      std::lock_guard lock(mutex_);
      for (const auto& p : paths) add_unique(pending_, p);
    }
    // Starts at once, without the typing delay, since these edits were made earlier.
    spawn_live_task();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    cancel_timers_locked();
    pending_.clear();
  }
  if (paths.empty()) return;
  // With the flag off unsaved_texts is empty, so this compile replaces a preview that may have
  // shown unsaved edits.
  if (auto latest = compiler_->latest_root())
    asio::co_spawn(executor_, request_compile(compiler_, std::move(*latest)), asio::detached);
}

void LivePreview::shutdown() {
  std::lock_guard lock(mutex_);
  cancel_timers_locked();
  pending_.clear();
}

}  // namespace stavel::engrave
