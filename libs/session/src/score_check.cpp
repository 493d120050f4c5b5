/*
 * Compiles one score for a command-line caller and returns the log with an exit code. The checks
 * run in order: the arguments, a ready LilyPond found through the settings and PATH, then a usable
 * bubblewrap. The temporary folder is made after these, so a refusal up to there leaves nothing to
 * remove. The engraved output is deleted with that folder; just the text and the code come back.
 */
#include "stavel/session/score_check.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <memory>

#include "stavel/base/blocking.hpp"
#include "stavel/base/paths.hpp"
#include "stavel/base/text.hpp"
#include "stavel/engrave/locate.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "stavel/engrave/sandbox.hpp"
#include "stavel/session/settings.hpp"

namespace stavel::session {

namespace {

constexpr std::uint64_t kCheckTimeoutMs = 120000;

// Exit code 2 goes with our own sentence, when there is no LilyPond log to return.
ScoreCheck refused(std::string sentence) { return {2, std::move(sentence) + "\n"}; }

}  // namespace

// Accepts an absolute path made of plain characters: "/opt/stavel/studio" gets a command, "/opt/my
// apps/studio" gets none because of the space.
std::optional<std::string> check_score_command(std::string_view program) {
  if (program.empty() || program.front() != '/') return std::nullopt;
  for (const char c : program)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '+' || c == '-'))
      return std::nullopt;
  return std::string(program) + " " + std::string(kCheckScoreOption);
}

Task<ScoreCheck> check_score(std::vector<std::string> args, std::string settings_file, std::string path_value) {
  // Anything beside the one score could be a LilyPond option (-e runs
  // Scheme, -o writes elsewhere): refused.
  if (args.size() != 1 || args[0].empty() || args[0].starts_with('-'))
    co_return refused("Usage: stavel-studio " + std::string(kCheckScoreOption) +
                      " <score.ly>, with one score and nothing else.");
  const std::string score = base::absolutize(args[0]);
  std::string cwd = base::absolutize(".");
  const Settings settings = co_await load_settings(settings_file);
  const std::string search = engrave::search_path_dirs(std::nullopt, path_value);
  std::optional<std::string> configured = engrave::configured_lilypond_path(settings.lilypond_path);
  engrave::LilyPondStatus lily = co_await engrave::check_lilypond(search, std::move(configured));
  if (lily.state != engrave::LilyPondState::Ready || !lily.path)
    co_return refused(lily.message.empty() ? std::string("LilyPond was not found.") : lily.message);
  auto child_path =
      std::make_shared<engrave::SharedSearchPath>(engrave::search_path_dirs(base::parent_path(*lily.path), path_value));
  // The previews run unsandboxed where bubblewrap cannot; this command never does.
  std::string child_search = child_path->get();
  const auto bwrap = co_await engrave::usable_bwrap(std::move(child_search));
  if (!bwrap)
    co_return refused(
        "The check did not run: bubblewrap is missing or cannot run here, and LilyPond runs only in its sandbox.");

  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "stavel-studio-check-XXXXXX").string();
  // mkdtemp replaces the X's in place, so afterwards `pattern` holds the name of the new folder.
  if (ec || !::mkdtemp(pattern.data())) co_return refused("The check's output folder could not be made.");
  const std::string out_folder = pattern;
  engrave::RunRequest request =
      engrave::ordinary_run_request({"-dbackend=svg"}, false, {}, base::join_path(out_folder, "check"), score,
                                    *lily.path, cwd, kCheckTimeoutMs, nullptr, child_path);
  auto run = co_await engrave::run_lilypond(std::move(request));
  // Removal comes before the result is looked at, so the folder also goes when LilyPond could not
  // be started. Errors in removing it are ignored and do not change the verdict.
  co_await base::on_blocking([&] {
    std::error_code ignored;
    std::filesystem::remove_all(out_folder, ignored);
    return 0;
  });
  if (!run) co_return refused("LilyPond could not be started: " + run.error().text);
  ScoreCheck out;
  out.output = run->stdout_text + run->stderr_text;
  // A run that ended without an exit code counts as failed.
  out.exit_code = run->exit_code ? *run->exit_code : 1;
  co_return out;
}

}  // namespace stavel::session
