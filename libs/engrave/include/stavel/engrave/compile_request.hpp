// The records that pass along one compile: what to engrave, the job's cancel
// token, and what the run produced.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "stavel/base/io_error.hpp"
#include "stavel/base/paths.hpp"

namespace stavel::engrave {

struct Snapshot;

// How far a preview may go to be fast; exports always run plainly.
enum class Acceleration : std::uint8_t {
  None,        // plain LilyPond runs only
  GlyphCache,  // ordinary runs that load the glyph cache
  WarmWorker,  // a warm worker when one is ready, else as GlyphCache
};

struct CompileRequest {
  // The run's limit when present (0: none); without it a preview gets the
  // default preview limit and an export none.
  std::optional<std::uint64_t> time_limit_ms;
  std::string root;
  std::vector<std::string> extra_args;
  std::optional<std::string> lilypond_path;
  std::optional<base::PathTextMap> unsaved;
  Acceleration acceleration = Acceleration::None;
};

// Once cancelled, a token stays cancelled.
class CompileToken {
 public:
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&&) noexcept;
    Subscription& operator=(Subscription&&) noexcept;
    ~Subscription();

   private:
    friend class CompileToken;
    CompileToken* token_ = nullptr;
    std::list<std::function<void()>>::iterator it_;
  };

  void cancel();
  bool is_cancelled() const;
  // Ends the run in progress as a cancel would (the waiters are woken, the
  // hook runs) but leaves the job to finish: the run failed, the job was
  // not replaced.
  void interrupt();
  std::optional<std::string> work_folder() const;
  void set_work_folder(std::string folder);

  // Runs `wake` once when the token is cancelled (at once when it already is),
  // for as long as the subscription lives. `wake` runs under the token's
  // waiter lock, so it must be short and must not touch the token; once the
  // subscription is dropped it is guaranteed not to be running.
  [[nodiscard]] Subscription on_cancel(std::function<void()> wake);

  // The one-shot action a cancel takes and runs (a warm request's stop), and
  // the judge of whether newer work should cancel the job now rather than
  // wait for it (none: the job is not cut short for newer work).
  void set_cancel_hook(std::function<void()> hook, std::function<bool()> worth_cancelling = {});
  // Takes the hook and the judge out without running them.
  std::function<void()> take_cancel_hook();
  // Cancels the job when its judge says that cancelling saves time; true
  // when it did.
  bool give_way();

 private:
  mutable std::shared_mutex flag_mutex_;
  bool cancelled_ = false;
  std::uint64_t changes_ = 0;
  std::mutex waiters_mutex_;
  std::list<std::function<void()>> waiters_;
  std::mutex hook_mutex_;
  std::function<void()> hook_;
  std::function<bool()> worth_cancelling_;
  mutable std::mutex folder_mutex_;
  std::optional<std::string> work_folder_;
};

struct RunRecord {
  std::string root_file;
  std::vector<std::string> page_files;
  std::vector<std::string> midi_files;
  std::string stdout_text;
  std::string log;
  std::optional<std::string> timing_file;
  std::optional<std::string> words_file;
  std::optional<std::string> work_folder;
  std::optional<std::string> message;
  // The message is the notice that LilyPond ran without the sandbox.
  bool sandbox_notice = false;
  std::optional<std::int32_t> exit_status;
  std::uint64_t duration_ms = 0;
  std::shared_ptr<const Snapshot> snapshot;
  bool success = false;
  bool cancelled = false;
};

// Why a compile step could not go on. A refused snapshot never leaves the
// driver: it becomes a run record whose log says why.
struct CompileError {
  enum class Kind { LilypondUnusable, SnapshotRefused, Io };
  Kind kind = Kind::Io;
  // The locate failure's message, the refusal, or the I/O error's text.
  std::string message;
  base::IoError io;

  CompileError() = default;
  // An I/O failure; TRY passes an I/O error on as one.
  explicit CompileError(base::IoError error);
  static CompileError unusable(std::string message);
  static CompileError refused(std::string message);
};

using Instant = std::chrono::steady_clock::time_point;

RunRecord finish_run_record(RunRecord record, const std::string& root, Instant start);
RunRecord empty_run_record(const std::string& root, Instant start);
RunRecord run_record_with_output(RunRecord record, std::optional<std::int32_t> exit_status, std::string stdout_text,
                                 std::string log);
RunRecord run_record_with_work_folder(RunRecord record, const CompileToken& token);

}  // namespace stavel::engrave
