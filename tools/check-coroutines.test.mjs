import { describe, expect, it } from "vitest";
import { check, resultTasks } from "./check-coroutines.mjs";

const rules = (code) => check(code).map((f) => f.rule);

describe("the coroutine rules' check", () => {
  it.each([
    // The forms g++ 12 destroys twice.
    ["a lambda capturing by value", "co_await take([p] { return 0; });", [1]],
    ["an init-capture", "co_await take([self = shared_from_this()] { return 0; });", [1]],
    ["a capture default by copy", "auto r = co_await run([=] { return x; });", [1]],
    ["an aggregate temporary", "co_await take_holder(Holder{Probe{}});", [1]],
    ["empty braces as an argument", "spec = co_await sandboxed(std::move(spec), path, {});", [1]],
    ["a braced argument", "co_await take_holder({Probe{}});", [1]],
    ["over several lines", "auto r =\n  co_await f(a,\n    Inputs{});", [1]],
    // The forms that are right.
    ["a named lambda", "auto f = [p] { return 0; };\nco_await take(std::move(f));", []],
    ["reference captures", "co_await base::on_blocking([&a, &b] { return a + b; });", []],
    ["a capture default by reference with this", "co_await on_blocking([&, this] { return n; });", []],
    ["a lambda body with braces of its own", "co_await on_blocking([&] { if (x) { return T{1}; } return T{}; });", []],
    ["a lambda with a return type", "co_await on_blocking([&]() -> Result<T> { return T{}; });", []],
    ["a subscript is no lambda", "co_await take(items[i]);", []],
    ["a condition", "if (co_await f(x)) { return Thing{}; }", []],
    ["braces in a comment or a string", 'co_await f("{}"); // co_await g({})', []],
    // Detached coroutines.
    ["a member coroutine spawned detached", "asio::co_spawn(ex, self->process(), asio::detached);", [2]],
    ["on an object", "co_spawn(ex, watcher.run(), detached);", [2]],
    ["a free function spawned detached", "asio::co_spawn(ex, process_changes(self), asio::detached);", []],
    ["a static member spawned detached", "co_spawn(ex, FileWatcher::process(self), detached);", []],
    ["a member coroutine awaited", "co_spawn(ex, self->process(), use_awaitable);", []],
  ])("%s", (_label, code, expected) => {
    expect(rules(code)).toEqual(expected);
  });

  const names = new Set(["save", "open_panel"]);
  it.each([
    ["an awaited Result dropped", "co_await save(a);", [3]],
    ["through a named task", "auto pending = dialogs->open_panel(r);\nco_await std::move(pending);", [3]],
    ["after an if", "if (ready) co_await studio->save(a);", [3]],
    ["used", "auto saved = co_await save(a);\nCO_TRY(x, co_await save(b));", []],
    ["dropped on purpose", "(void)co_await save(a);", []],
    ["a Task<void>", "co_await update(a);", []],
    ["returned", "co_return co_await save(a);", []],
  ])("%s", (_label, code, expected) => {
    expect(check(code, names).map((f) => f.rule)).toEqual(expected);
  });

  it("knows which functions give a Result: an overload of another kind leaves the name out", () => {
    const names = resultTasks([
      "Task<Result<Json>> save(Json file);\nTask<Result<std::optional<std::string>>> ask(int);",
      "Task<void> ask(std::string); Task<int> count();",
    ]);
    expect([...names]).toEqual(["save"]);
  });

  it("names the line of the fault", () => {
    expect(check("int a;\n\nco_await f(\n  {});").map((f) => f.line)).toEqual([4]);
  });
});
