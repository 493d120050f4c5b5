// The compile driver: the one place where LilyPond is started for a score.
// It turns one preview or export job into one run (warm, accelerated or
// plain, with a fallback) and a record of what the run produced.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "stavel/engrave/accelerator.hpp"
#include "stavel/engrave/compile_request.hpp"
#include "stavel/engrave/delay_timer.hpp"
#include "stavel/engrave/locate.hpp"
#include "stavel/base/task.hpp"

namespace stavel::engrave {

struct CompileJobOptions {
  std::string key;                     // jobs with one key replace each other
  std::vector<std::string> mode_args;  // "--svg", "--pdf", …
  bool midi_only = false;
  std::optional<std::string> output_folder;  // exports copy their files here
  bool preview = false;
};

using CompileResult = Result<RunRecord, CompileError>;

// What one job's run may write in its work folder, all files together, and
// the timer that paces its measuring (none: a steady timer).
struct WriteLimit {
  std::uint64_t bytes = std::uint64_t(256) << 20;
  DelayTimer timer;
};

struct CompileJobResult {
  CompileResult result;
  std::vector<std::string> exported;  // only for exports with an output folder
};

class Compiler {
 public:
  Compiler(std::string work_base, std::shared_ptr<const SharedSearchPath> search_path,
           std::shared_ptr<Accelerator> accelerator);

  Task<CompileJobResult> compile_job(CompileRequest request, CompileJobOptions options);
  // Set before the first job.
  void set_write_limit(WriteLimit limit) { write_limit_ = std::move(limit); }
  // Starts the warm worker that a preview of `request` would use, without a
  // request, so that the first preview does not wait for LilyPond to start.
  // Does nothing when such a preview would not use one.
  Task<void> warm_up(CompileRequest request, CompileJobOptions options);
  // Newer work for `key` has come: its running job is cancelled when that
  // saves time, which is only while it waits for a warm worker that is
  // expected to answer later than a fresh worker would. True when it was.
  bool give_way(const std::string& key);
  // Cancels every running job, stops the warm workers and removes the kept
  // work folders.
  Task<void> shutdown();

  const std::shared_ptr<Accelerator>& accelerator() const { return accelerator_; }
  std::optional<std::string> kept_work_folder(const std::string& key);

 private:
  // What one job's run makes: its result, the files it exported, and
  // whether its work folder stays for the preview job to read.
  struct ScoreRun {
    ScoreRun(CompileResult result, std::vector<std::string> exported = {}, bool keep_work_folder = false)
        : result(std::move(result)), exported(std::move(exported)), keep_work_folder(keep_work_folder) {}
    // A failure, as TRY passes it on: nothing exported, nothing kept.
    template <class F>
    ScoreRun(Failure<F> failure) : result(std::move(failure)) {}

    CompileResult result;
    std::vector<std::string> exported;
    bool keep_work_folder = false;
  };

  Task<ScoreRun> compile_score(Instant start, const CompileRequest& request, const CompileJobOptions& options,
                               const std::shared_ptr<CompileToken>& token, const std::string& root);

  std::string work_base_;
  std::shared_ptr<const SharedSearchPath> search_path_;
  std::shared_ptr<Accelerator> accelerator_;
  WriteLimit write_limit_;
  std::mutex tokens_mutex_;
  std::unordered_map<std::string, std::shared_ptr<CompileToken>> job_tokens_;
  std::mutex kept_mutex_;
  std::unordered_map<std::string, std::string> kept_work_folders_;
};

// The run's time limit in milliseconds, 0 for none: previews and exports
// alike, so that a score that never ends cannot hold an export forever.
std::uint64_t run_time_limit_ms(const CompileRequest& request);

// The include folders named by LilyPond arguments, made absolute against the
// root's folder.
std::vector<std::string> include_folders_of(const std::vector<std::string>& args, const std::string& root_folder);

}  // namespace stavel::engrave
