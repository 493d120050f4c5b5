// What g++ 12 gets wrong with temporaries inside a co_await expression, and
// what it gets right: the coroutine rules in docs/architecture.md follow this
// program's output. Each case counts the constructions and destructions of a
// Probe; "destroyed twice" is the fault (a double free once the member owns
// memory). Build and run: tools/coroutine-temporaries/run.sh
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdio>
#include <functional>

template <class T>
using Task = asio::awaitable<T>;

int made = 0;
int gone = 0;

struct Probe {
  Probe() { ++made; }
  Probe(const Probe&) { ++made; }
  Probe(Probe&&) noexcept { ++made; }
  ~Probe() { ++gone; }
};

// An aggregate: no constructor of its own, initialized member by member.
struct Holder {
  Probe probe;
};

Task<void> resume_later() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

Task<int> take_function(std::function<int()> f) {
  co_await resume_later();
  co_return f();
}
Task<int> take_holder(Holder) {
  co_await resume_later();
  co_return 0;
}
Task<int> take_probe(Probe) {
  co_await resume_later();
  co_return 0;
}
bool yes() { return true; }

using Case = Task<void> (*)();
struct Row {
  const char* form;
  Case run;
};

const Row rows[] = {
    // Miscompiled: an aggregate or a closure with members, made inside the co_await expression.
    {"lambda capturing by value, inside co_await",
     +[]() -> Task<void> {
       Probe p;
       co_await take_function([p] { return 0; });
     }},
    {"aggregate temporary Holder{...}, inside co_await",
     +[]() -> Task<void> { co_await take_holder(Holder{Probe{}}); }},
    {"braced argument {...} for an aggregate, inside co_await",
     +[]() -> Task<void> { co_await take_holder({Probe{}}); }},
    {"empty braces {} for an aggregate, inside co_await", +[]() -> Task<void> { co_await take_holder({}); }},
    // Right: the same values named first, a class with constructors, a reference capture,
    // and co_await in a condition or twice in one expression.
    {"lambda named first, then moved in",
     +[]() -> Task<void> {
       Probe p;
       auto f = [p] { return 0; };
       co_await take_function(std::move(f));
     }},
    {"aggregate named first, then moved in",
     +[]() -> Task<void> {
       Holder h{Probe{}};
       co_await take_holder(std::move(h));
     }},
    {"class with constructors Probe{}, inside co_await", +[]() -> Task<void> { co_await take_probe(Probe{}); }},
    {"lambda capturing by reference, inside co_await",
     +[]() -> Task<void> {
       Probe p;
       co_await take_function([&p] { return p, 0; });
     }},
    {"co_await in a condition",
     +[]() -> Task<void> {
       if (co_await take_probe(Probe{}) == 0) co_return;
     }},
    {"co_await twice in one expression, one in ?:",
     +[]() -> Task<void> {
       const int n = (yes() ? co_await take_probe(Probe{}) : 0) + co_await take_probe(Probe{});
       (void)n;
     }},
};

int main() {
  int faults = 0;
  for (const Row& row : rows) {
    made = gone = 0;
    asio::io_context io;
    asio::co_spawn(io, row.run(), asio::detached);
    io.run();
    const bool twice = gone > made;
    faults += twice;
    std::printf("%-60s made %d, destroyed %d%s\n", row.form, made, gone, twice ? ": DESTROYED TWICE" : "");
  }
  std::printf("%d of the forms destroy a temporary twice with this compiler.\n", faults);
}
