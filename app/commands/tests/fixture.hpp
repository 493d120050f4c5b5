// A Studio on folders of its own, scripted dialogs, and helpers to run the
// command bodies to their end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <variant>

#include "commands/command_bodies.hpp"
#include "stavel/testing/studio_fixture.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::commands::testing {

using stavel::testing::TempDir;
namespace fs = std::filesystem;

// Answers each dialog with the next scripted answer and records what was asked.
class ScriptedDialogs : public DialogProvider {
 public:
  using OpenAnswer = Result<std::optional<std::string>>;
  using SaveAnswer = Result<std::optional<SaveChoice>>;
  using AlertAnswer = Result<std::size_t>;

  std::deque<OpenAnswer> open_answers;
  std::deque<SaveAnswer> save_answers;
  std::deque<AlertAnswer> alert_answers;
  std::vector<shell::OpenPanelRequest> opened;
  std::vector<shell::SavePanelRequest> saved;
  std::vector<shell::AlertRequest> alerts;

  Task<Result<std::optional<std::string>>> open_panel(shell::OpenPanelRequest request) override {
    opened.push_back(std::move(request));
    co_return next(open_answers);
  }
  Task<Result<std::optional<SaveChoice>>> save_panel(shell::SavePanelRequest request) override {
    saved.push_back(std::move(request));
    co_return next(save_answers);
  }
  Task<Result<std::size_t>> alert(shell::AlertRequest request) override {
    alerts.push_back(std::move(request));
    co_return next(alert_answers);
  }
  std::size_t asked() const { return opened.size() + saved.size() + alerts.size(); }

 private:
  template <class T>
  static T next(std::deque<T>& answers) {
    if (answers.empty()) return fail(std::string(kDialogClosed));
    T answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
};

inline SaveChoice save_as(std::string path, bool checkbox_on = false) {
  return SaveChoice{std::move(path), checkbox_on};
}

// A LilyPond wrapper that notes every engraving run (not the version probes)
// in `log`, then runs the real one.
inline std::string write_counting_lilypond(const TempDir& dir, const std::string& relative, const std::string& log) {
  const std::string path =
      dir.write(relative,
                "#!/bin/sh\n"
                "case \"$*\" in *--version*) ;; *) echo run >> '" +
                    log +
                    "' ;; esac\n"
                    "export GUILE_LOAD_COMPILED_PATH=/usr/lib/x86_64-linux-gnu/lilypond/2.24.1/ccache\n"
                    "exec /usr/bin/lilypond \"$@\"\n");
  chmod(path.c_str(), 0755);
  // The note is written beside it, which the sandbox refuses: a bwrap beside
  // it that cannot run lets it run as it is once its folder leads PATH
  // (LeadingPath).
  const std::string bwrap = path.substr(0, path.rfind('/')) + "/bwrap";
  std::ofstream(bwrap) << "#!/bin/sh\nexit 1\n";
  chmod(bwrap.c_str(), 0755);
  return path;
}

// Puts a folder first on PATH while it lives.
struct LeadingPath {
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  explicit LeadingPath(const std::string& folder) { setenv("PATH", (folder + ":" + old).c_str(), 1); }
  ~LeadingPath() { setenv("PATH", old.c_str(), 1); }
};

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::size_t line_count(const std::string& path) {
  const std::string text = read_text(path);
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

struct Fixture : stavel::testing::StudioFixture {
  std::shared_ptr<ScriptedDialogs> dialogs = std::make_shared<ScriptedDialogs>();

  // `open_folder` defaults to the scores folder.
  void load(std::optional<std::string> open_folder = std::string()) {
    if (open_folder && open_folder->empty()) open_folder = scores.path();
    load_studio(session::StudioPaths{data.path(), docs.path(), std::nullopt, open_folder});
  }
  template <class T>
  T run(Task<T> task) {
    return rt->block_on(std::move(task));
  }
  // Polls for up to a minute.
  template <class F>
  bool eventually(F ready) {
    for (int i = 0; i < 1200; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  std::optional<engrave::CompileOutcome> wait_for_kept(const std::string& root) {
    std::optional<engrave::CompileOutcome> kept;
    eventually([&] { return (kept = studio->last_outcome(root)).has_value(); });
    return kept;
  }
  std::size_t events_with(const std::string& needle) {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(
        std::count_if(events.begin(), events.end(), [&](const std::string& e) { return e.find(needle) != e.npos; }));
  }
};

// The value, or the failure's text prefixed so that a test can tell them apart.
inline std::string text_of(const Result<Json>& result) { return result ? result->dump() : "error: " + result.error(); }

}  // namespace stavel::commands::testing
