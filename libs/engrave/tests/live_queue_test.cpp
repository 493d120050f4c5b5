#include "stavel/engrave/live_queue.hpp"

#include <gtest/gtest.h>

#include "stavel/base/runtime.hpp"

namespace stavel::engrave {
namespace {

// Jobs that record their runs and can be held until released.
struct Jobs {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::vector<base::Oneshot<int>::Sender> started;  // told when a held job starts
  std::vector<base::Oneshot<int>::Receiver> gates;  // a held job waits on its gate

  OutcomeJob make(std::string label, bool held = false, std::optional<base::Oneshot<int>::Receiver> gate = {},
                  std::optional<base::Oneshot<int>::Sender> on_start = {}) {
    auto g = std::make_shared<std::optional<base::Oneshot<int>::Receiver>>(std::move(gate));
    auto s = std::make_shared<std::optional<base::Oneshot<int>::Sender>>(std::move(on_start));
    return [this, label, held, g, s]() -> Task<std::optional<CompileOutcome>> {
      {
        std::lock_guard lock(mutex);
        ran.push_back(label);
      }
      if (*s) (*s)->send(1);
      if (held && *g) co_await (*g)->wait();
      if (label == "cancelled") co_return std::nullopt;
      CompileOutcome o;
      o.root_file = label;
      co_return o;
    };
  }
};

std::string label(const std::optional<CompileOutcome>& o) { return o ? o->root_file : "none"; }

TEST(LiveQueue, BurstBeforeTheWorkerStartsRunsOnlyTheLast) {
  base::Runtime rt(1);
  auto queue = std::make_shared<LiveQueue>(rt.executor());
  Jobs jobs;
  const auto results = rt.block_on([&]() -> Task<std::vector<std::string>> {
    // One thread: the worker cannot run before this coroutine yields.
    auto r1 = queue->submit("/s/a.ly", jobs.make("1"));
    auto r2 = queue->submit("/s/a.ly", jobs.make("2"));
    auto r3 = queue->submit("/s//a.ly", jobs.make("3"));
    std::vector<std::string> out;
    out.push_back(label(co_await r1.wait()));
    out.push_back(label(co_await r2.wait()));
    out.push_back(label(co_await r3.wait()));
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"3", "3", "3"}));
  EXPECT_EQ(jobs.ran, std::vector<std::string>{"3"});
  EXPECT_FALSE(queue->has_entry("/s/a.ly"));
}

TEST(LiveQueue, RequestsDuringARunGetTheNextRun) {
  base::Runtime rt(2);
  auto queue = std::make_shared<LiveQueue>(rt.executor());
  Jobs jobs;
  const auto results = rt.block_on([&]() -> Task<std::vector<std::string>> {
    auto [release, gate] = base::Oneshot<int>::make();
    auto [started, on_start] = base::Oneshot<int>::make();
    auto r1 = queue->submit("/s/a.ly", jobs.make("1", true, std::move(gate), std::move(started)));
    co_await on_start.wait();  // the first job is running now
    auto r2 = queue->submit("/s/a.ly", jobs.make("2"));
    auto r3 = queue->submit("/s/a.ly", jobs.make("3"));
    {
      // A dropped receiver does not stop the run it waited for.
      auto dropped = queue->submit("/s/a.ly", jobs.make("4"));
    }
    release.send(1);
    std::vector<std::string> out;
    out.push_back(label(co_await r1.wait()));
    out.push_back(label(co_await r2.wait()));
    out.push_back(label(co_await r3.wait()));
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"1", "4", "4"}));
  EXPECT_EQ(jobs.ran, (std::vector<std::string>{"1", "4"}));
}

TEST(LiveQueue, RootsRunInParallelAndCancelledRunsGiveNone) {
  base::Runtime rt(2);
  auto queue = std::make_shared<LiveQueue>(rt.executor());
  Jobs jobs;
  const auto results = rt.block_on([&]() -> Task<std::vector<std::string>> {
    auto [release, gate] = base::Oneshot<int>::make();
    auto [started, on_start] = base::Oneshot<int>::make();
    auto held = queue->submit("/s/a.ly", jobs.make("a", true, std::move(gate), std::move(started)));
    co_await on_start.wait();
    // b finishes while a is still held: the roots do not wait for each other.
    auto b = co_await queue->submit("/s/b.ly", jobs.make("b")).wait();
    auto c = co_await queue->submit("/s/c.ly", jobs.make("cancelled")).wait();
    release.send(1);
    auto a = co_await held.wait();
    co_return std::vector<std::string>{label(b), label(c), label(a)};
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"b", "none", "a"}));
}

// A newer job asks the running one to give way. One that agrees and ends
// without an outcome hands its requesters to the newer job; one that declines,
// or agrees but finishes all the same, serves its own.
TEST(LiveQueue, RunningJobGivesWayToANewerOne) {
  struct Case {
    std::string name;
    bool agrees;
    std::string first;  // the running job's label ("cancelled" yields none)
    std::string first_gets;
  };
  const std::vector<Case> cases = {
      {"agrees, cancelled", true, "cancelled", "2"},
      {"declines", false, "1", "1"},
      {"agrees, finishes all the same", true, "1", "1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Runtime rt(2);
    auto queue = std::make_shared<LiveQueue>(rt.executor());
    Jobs jobs;
    int asks = 0;
    const auto results = rt.block_on([&]() -> Task<std::vector<std::string>> {
      auto [release, gate] = base::Oneshot<int>::make();
      auto [started, on_start] = base::Oneshot<int>::make();
      auto r1 = queue->submit("/s/a.ly", jobs.make(c.first, true, std::move(gate), std::move(started)));
      co_await on_start.wait();
      auto shared_release = std::make_shared<base::Oneshot<int>::Sender>(std::move(release));
      // No ask for a request without one.
      auto r2 = queue->submit("/s/a.ly", jobs.make("unasked"));
      auto r3 = queue->submit("/s/a.ly", jobs.make("2"), [&, shared_release] {
        ++asks;
        if (c.agrees) shared_release->send(1);  // the cancel ends the job
        return c.agrees;
      });
      if (!c.agrees) shared_release->send(1);
      std::vector<std::string> out;
      out.push_back(label(co_await r1.wait()));
      out.push_back(label(co_await r2.wait()));
      out.push_back(label(co_await r3.wait()));
      co_return out;
    }());
    EXPECT_EQ(asks, 1);
    EXPECT_EQ(results, (std::vector<std::string>{c.first_gets, "2", "2"}));
    EXPECT_EQ(jobs.ran, (std::vector<std::string>{c.first, "2"}));
    EXPECT_FALSE(queue->has_entry("/s/a.ly"));
  }
}

// The job that runs in place of one that gave way is not asked, so steady
// typing still sees outcomes; the job after it is asked again.
TEST(LiveQueue, JobInPlaceOfOneThatGaveWayIsNotAsked) {
  base::Runtime rt(2);
  auto queue = std::make_shared<LiveQueue>(rt.executor());
  Jobs jobs;
  std::vector<std::string> asked;
  const auto results = rt.block_on([&]() -> Task<std::vector<std::string>> {
    std::vector<std::shared_ptr<base::Oneshot<int>::Sender>> releases;
    std::vector<std::optional<base::Oneshot<int>::Receiver>> starts;
    const auto held = [&](const std::string& name) {
      auto [release, gate] = base::Oneshot<int>::make();
      auto [started, on_start] = base::Oneshot<int>::make();
      releases.push_back(std::make_shared<base::Oneshot<int>::Sender>(std::move(release)));
      starts.emplace_back(std::move(on_start));
      return jobs.make(name, true, std::move(gate), std::move(started));
    };
    // Each ask names the job that runs; agreeing releases it.
    const auto ask = [&](std::string running, std::size_t index) {
      return [&, running, index] {
        asked.push_back(running);
        releases[index]->send(1);
        return true;
      };
    };
    auto r1 = queue->submit("/s/a.ly", held("cancelled"));
    co_await starts[0]->wait();
    auto r2 = queue->submit("/s/a.ly", held("2"), ask("cancelled", 0));
    co_await starts[1]->wait();
    auto r3 = queue->submit("/s/a.ly", held("cancelled"), ask("2", 1));  // not asked
    releases[1]->send(1);
    co_await starts[2]->wait();
    auto r4 = queue->submit("/s/a.ly", jobs.make("4"), ask("cancelled", 2));
    std::vector<std::string> out;
    for (auto* r : {&r1, &r2, &r3, &r4}) out.push_back(label(co_await r->wait()));
    co_return out;
  }());
  EXPECT_EQ(asked, (std::vector<std::string>{"cancelled", "cancelled"}));
  EXPECT_EQ(results, (std::vector<std::string>{"2", "2", "4", "4"}));
  EXPECT_EQ(jobs.ran, (std::vector<std::string>{"cancelled", "2", "cancelled", "4"}));
}

TEST(Oneshot, DroppedSenderGivesNone) {
  base::Runtime rt(1);
  auto got = rt.block_on([]() -> Task<std::optional<int>> {
    auto [sender, receiver] = base::Oneshot<int>::make();
    { auto gone = std::move(sender); }
    co_return co_await receiver.wait();
  }());
  EXPECT_FALSE(got.has_value());
}

}  // namespace
}  // namespace stavel::engrave
