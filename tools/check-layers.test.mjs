import { describe, expect, it } from "vitest";
import { check, reach, readTable, testReach } from "./check-layers.mjs";

const TABLE = `
| layer | may use | what it is |
|---|---|---|
| \`libs/base\` | the standard library | base |
| \`libs/engrave\` | base, RE2 | LilyPond |
| \`libs/session\` | engrave | the Studio |
| \`libs/shell\` | base only | the shell |
| \`app/smoke\` | session, shell | the self-check |
| \`app/commands\` | session, shell; its tests also smoke | the bodies |
| \`app/gtk\` | all of the above, GTK | the window |
| \`app/main.cpp\`, \`app/app_command_table.cpp\` | everything | the root |
| \`src/renderer/shell\` | common only | the page's shell |
| \`src/renderer/editor\` | shell | the editor |
| \`src/renderer/agents\` | shell, editor | the agents panel |
| \`src/renderer\` (\`main.ts\`) | everything | the page's root |

after the table
`;

const layers = readTable(TABLE);
const closure = reach(layers);
const faults = (file, text) => check([{ file, text }], closure, testReach(layers));

describe("the layer check", () => {
  it("reads what each layer reaches, through the layers it uses", () => {
    expect([...closure.get("libs/session")].sort()).toEqual(["libs/base", "libs/engrave", "libs/session"]);
    expect(closure.get("app/gtk").has("app/commands")).toBe(true);
    expect(closure.get("app/gtk").has("app/main.cpp")).toBe(false);
  });

  it.each([
    ["a layer below", "libs/session/src/studio.cpp", '#include "stavel/engrave/live.hpp"', 0],
    ["below the one below", "libs/session/src/studio.cpp", '#include "stavel/base/log.hpp"', 0],
    ["its own headers", "libs/engrave/src/live.cpp", '#include "stavel/engrave/live.hpp"\n#include "parse.hpp"', 0],
    ["the test helpers", "libs/engrave/tests/live_test.cpp", '#include "stavel/testing/temp_dir.hpp"', 0],
    ["a layer beside", "libs/shell/src/x.cpp", '#include "stavel/engrave/live.hpp"', 1],
    ["a layer above", "libs/engrave/src/x.cpp", '#include "gtk/app.hpp"', 1],
    ["the composition root", "app/gtk/window.cpp", '#include "app_command_table.hpp"', 1],
    ["what its tests may also use", "app/commands/tests/a_test.cpp", '#include "smoke/smoke_folder.hpp"', 0],
    ["but not the layer itself", "app/commands/a.cpp", '#include "smoke/smoke_folder.hpp"', 1],
    ["a private folder from outside any layer", "bench/x.cpp", '#include "../libs/engrave/src/root_file.hpp"', 1],
    ["a public header from outside any layer", "bench/x.cpp", '#include "stavel/engrave/root_file.hpp"', 0],
    ["a link to a layer beside", "libs/shell/CMakeLists.txt", "target_link_libraries(stavel_shell PUBLIC stavel_base stavel_engrave)", 1],
    ["a link below", "libs/session/CMakeLists.txt", "target_link_libraries(stavel_session PUBLIC stavel_engrave)", 0],
    ["a page feature it may use", "src/renderer/agents/agents.ts", 'import type { EditorSelection } from "../editor/editor";', 0],
    ["a page feature beside", "src/renderer/editor/editor.ts", 'import { AgentPanel } from "../agents/agents";', 1],
    ["the page's root from a feature", "src/renderer/shell/welcome.ts", 'import { messageOf } from "../flows";', 1],
    ["a lazy import of a feature beside", "src/renderer/shell/bridge.ts", 'const e = await import("../editor/editor");', 1],
    ["packages and common files", "src/renderer/editor/grammar.ts", 'import * as monaco from "monaco-editor";\nimport g from "../../../common/syntaxes/x.json";', 0],
    ["the page's root uses every feature", "src/renderer/main.ts", 'import { AgentPanel } from "./agents/agents";', 0],
  ])("%s", (_label, file, text, count) => {
    expect(faults(file, text)).toHaveLength(count);
  });
});
