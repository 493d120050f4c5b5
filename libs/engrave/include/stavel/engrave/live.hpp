// Live preview: the editor's unsaved texts, and the bursts of edits that
// become preview compiles 150 ms after the last edit (750 ms after the first
// at the latest).
#pragma once

#include <asio/any_io_executor.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stavel/base/guarded.hpp"
#include "stavel/base/json.hpp"
#include "stavel/engrave/delay_timer.hpp"
#include "stavel/engrave/outcome.hpp"
#include "stavel/engrave/score_path.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

// What the live preview needs of the compile service.
class LiveCompiler {
 public:
  virtual ~LiveCompiler() = default;
  virtual std::optional<std::string> latest_root() = 0;
  virtual Task<std::optional<std::string>> resolve_root_job(std::string file) = 0;
  virtual Task<std::optional<CompileOutcome>> request_job(std::string root) = 0;
};

class LiveState {
 public:
  // The compile service's unsaved texts: a copy of every entry while live
  // preview is on, nothing while it is off.
  base::PathTextMap unsaved_texts() const;
  // Every unsaved text the page reported, live preview on or off, in the
  // order the files were first edited: what a reloaded page gets back.
  std::vector<std::pair<std::string, std::string>> edited_texts() const;

 private:
  friend class LivePreview;
  struct Entry {
    std::string path;
    std::string text;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool live_ = true;
};

class LivePreview : public std::enable_shared_from_this<LivePreview> {
 public:
  // `timer` waits out the typing delay and the longest wait: by default a
  // steady timer on `executor`.
  LivePreview(asio::any_io_executor executor, std::shared_ptr<LiveCompiler> compiler, std::shared_ptr<LiveState> state,
              DelayTimer timer = {});

  // The `edited` command: `file` as the page sent it, `text` null to forget.
  void note_edited_text(const base::Guarded<PathState>& paths, const Json& file, std::optional<std::string> text);
  // The `set_live` command.
  void set_live_preview(bool on);
  // Cancels the timers and forgets what is pending.
  void shutdown();

  const std::shared_ptr<LiveState>& state() const { return state_; }

  std::chrono::milliseconds typing_delay{150};
  std::chrono::milliseconds longest_wait{750};

 private:
  using Cancel = std::function<void()>;
  Cancel schedule_live_run(std::chrono::milliseconds delay);
  void spawn_live_task();
  static Task<void> live_run(std::shared_ptr<LivePreview> self);
  void cancel_timers_locked();

  asio::any_io_executor executor_;
  std::shared_ptr<LiveCompiler> compiler_;
  std::shared_ptr<LiveState> state_;
  DelayTimer timer_;
  std::mutex mutex_;
  std::vector<std::string> pending_;
  Cancel typing_timer_;
  Cancel longest_timer_;
};

}  // namespace stavel::engrave
