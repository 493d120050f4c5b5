// A Studio on folders of its own with its events caught; compiles' work
// folders go to `tmp`.
#pragma once

#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stavel/base/runtime.hpp"
#include "stavel/session/studio.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::testing {

struct StudioFixture {
  TempDir data, docs, scores, tmp;
  std::unique_ptr<base::Runtime> rt = std::make_unique<base::Runtime>(4);
  std::shared_ptr<session::Studio> studio;
  std::mutex mutex;
  std::vector<std::string> events;

  StudioFixture() { setenv("TMPDIR", tmp.path().c_str(), 1); }
  ~StudioFixture() {
    if (studio) rt->block_on(studio->shutdown());
    // The Studio's timers and watches belong to the run time's context: it goes first.
    studio.reset();
    rt.reset();
    unsetenv("TMPDIR");
  }
  StudioFixture(const StudioFixture&) = delete;
  StudioFixture& operator=(const StudioFixture&) = delete;

  void load_studio(session::StudioPaths paths) {
    studio = rt->block_on(session::Studio::load(rt->executor(), std::move(paths)));
    studio->set_sink(session::send_studio_event([this](const std::string& json) -> Result<Unit> {
      std::lock_guard lock(mutex);
      events.push_back(json);
      return Unit{};
    }));
  }
};

}  // namespace stavel::testing
