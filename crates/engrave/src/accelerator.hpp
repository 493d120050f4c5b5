// Acceleration of previews: whether the installed LilyPond qualifies for our
// runtime Scheme files, the glyph cache of ordinary runs, and a small pool of
// warm LilyPond workers. Everything here is only a speed-up: any failure
// sends the compile back to an ordinary run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "locate.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace stavel {

class WarmCompiler;

struct WarmRun {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;  // 0 or 1, as the worker replied
};

class Accelerator {
 public:
  Accelerator(std::optional<std::string> runtime_folder, std::shared_ptr<const SharedSearchPath> search_path);
  ~Accelerator();

  const std::optional<std::string>& runtime_folder() const { return runtime_folder_; }

  // The probe key of `program` when it qualifies; none otherwise (also when
  // its identity cannot be read). Probes run once per key and are shared.
  Task<std::optional<std::string>> qualify(std::string program);

  // "-e" and the expression that loads the glyph cache.
  std::vector<std::string> glyph_cache_args() const;

  // None: the compile runs ordinarily.
  std::shared_ptr<WarmCompiler> spawn_warm_compiler(const std::string& root, const std::string& probe_key,
                                                    const std::string& program, const std::vector<std::string>& args);
  // One request on a worker: its outputs land in `work_folder`. A failure is
  // the text that tells why.
  Task<Result<WarmRun>> warm_request(std::shared_ptr<WarmCompiler> worker, std::string input, std::string work_folder,
                                     std::uint64_t timeout_ms);
  void block_warm_key(const std::string& root, const std::shared_ptr<WarmCompiler>& worker);
  // Stops the root's worker; with `only`, only when it is that worker.
  void stop_warm_compiler(const std::string& root, const WarmCompiler* only = nullptr);
  // Takes every worker out of the pool and stops it.
  void shutdown();

 private:
  std::optional<std::string> runtime_folder_;
  std::shared_ptr<const SharedSearchPath> search_path_;
};

// The text as a Scheme string literal.
std::string scheme_string_literal(std::string_view text);

}  // namespace stavel
