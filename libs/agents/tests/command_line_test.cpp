// Agent command lines for each agent, permission and turn, and the prompt.
#include "stavel/agents/command_line.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "stavel/testing/temp_dir.hpp"

namespace stavel::agents {
namespace {

using Args = std::vector<std::string>;

// Supplies the turn that the argument tests vary, with two values chosen to cause trouble: a
// stored tool rule that looks like an option, and a prompt that begins with a dash. Both must be
// kept from being read as options, the rule by being dropped and the prompt by its place. The
// session, model and images are left for each test to add, so an expected list shows exactly what
// the permission alone brings.
TurnArgs base_args(AgentKind kind, Permission p) {
  TurnArgs a;
  a.kind = kind;
  a.permission = p;
  a.scratch = "/run/user/1/stavel-studio-agent";
  a.check_command = "/opt/stavel/bin/stavel-studio --check-score";
  a.allowed_tools = {"Bash(magick:*)", "--dangerous"};
  a.allowed_dirs = {"/extra"};
  a.prompt = "-rf everything";
  return a;
}

TEST(AgentArguments, ClaudeByPermissionAndTurn) {
  // Shared start of every Claude command line. The prompt is in none of the expected lists, since
  // input is in stream-json form; claude_input_line builds such a line.
  const Args head{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
  auto with = [&](Args tail) {
    Args out = head;
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  };
  // The stored tools and folders in base_args leave no trace here or under full permission; of the
  // three, only the edit permission uses them.
  EXPECT_EQ(agent_arguments(base_args(AgentKind::Claude, Permission::Read)),
            with({"--allowedTools", "Read", "Glob", "Grep"}));
  EXPECT_EQ(agent_arguments(base_args(AgentKind::Claude, Permission::Full)),
            with({"--permission-mode", "bypassPermissions"}));
  // Order matters because whole lists are compared: built-in tools first, then the check command
  // and the mkdir rule, then the stored rules. Each folder gets its own --add-dir, scratch first.
  // "--dangerous" is missing because it would be read as an option.
  const Args edit{"--permission-mode",
                  "acceptEdits",
                  "--allowedTools",
                  "Read",
                  "Edit",
                  "Write",
                  "Glob",
                  "Grep",
                  "Bash(/opt/stavel/bin/stavel-studio --check-score:*)",
                  "Bash(mkdir -p /run/user/1/stavel-studio-agent:*)",
                  "Bash(magick:*)",
                  "--add-dir",
                  "/run/user/1/stavel-studio-agent",
                  "--add-dir",
                  "/extra",
                  "--permission-prompt-tool",
                  "stdio"};
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(agent_arguments(base_args(AgentKind::Claude, Permission::Edit)), with(edit));
  // Dropping a stored rule is reported on stderr, so the user can find out why it has no effect.
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("--dangerous"), std::string::npos);

  TurnArgs resumed = base_args(AgentKind::Claude, Permission::Full);
  resumed.session_id = "s1";
  resumed.model = "opus";
  // Claude is given the folders of the images, each once: three images in two folders make two
  // --add-dir pairs.
  resumed.images = {"/d/chat-images/c/1.png", "/d/chat-images/c/2.png", "/e/3.gif"};
  EXPECT_EQ(agent_arguments(resumed), with({"--permission-mode", "bypassPermissions", "--resume", "s1", "--model",
                                            "opus", "--add-dir", "/d/chat-images/c", "--add-dir", "/e"}));
  TurnArgs empty_session = base_args(AgentKind::Claude, Permission::Full);
  empty_session.session_id = "";
  EXPECT_EQ(agent_arguments(empty_session), with({"--permission-mode", "bypassPermissions"}));
  // Without the sandbox nothing that compiles is allowed: the agent asks.
  TurnArgs no_sandbox = base_args(AgentKind::Claude, Permission::Edit);
  // Without a check command there must be no fallback to a rule that allows lilypond directly. The
  // mkdir rule does not depend on it and stays, exactly once.
  no_sandbox.check_command.reset();
  ::testing::internal::CaptureStderr();
  auto args = agent_arguments(no_sandbox);
  ::testing::internal::GetCapturedStderr();
  for (const auto& arg : args) EXPECT_EQ(arg.find("lilypond"), std::string::npos) << arg;
  for (const auto& arg : args) EXPECT_EQ(arg.find("--check-score"), std::string::npos) << arg;
  EXPECT_EQ(std::count(args.begin(), args.end(), "Bash(mkdir -p /run/user/1/stavel-studio-agent:*)"), 1);
}

// A stored session id is resumed only when it is a plain id: anything else,
// such as an option, starts a new session and never reaches the command line.
TEST(AgentArguments, OnlyAPlainSessionIdIsResumed) {
  // Letters, digits, dashes inside the id and underscores pass. A leading dash, a space, a line
  // break, a slash or an equals sign does not, and 201 letters are too many even though each one
  // is allowed.
  const struct {
    std::string id;
    bool resumed;
  } cases[] = {
      {"0b8a8c1e-2f4d-4c3b-9a1e-5d6f7a8b9c0d", true},
      {"thread_01", true},
      {"--dangerously-skip-permissions", false},
      {"-x", false},
      {"a b", false},
      {"a\nb", false},
      {"../x", false},
      {"x=y", false},
      {std::string(201, 'a'), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resumable_session(c.id), c.resumed) << c.id;
    for (AgentKind kind : {AgentKind::Claude, AgentKind::Codex}) {
      // Full permission keeps stderr quiet about the "--dangerous" rule, which the edit permission
      // would report for Claude. Any output here is therefore about the session id.
      TurnArgs args = base_args(kind, Permission::Full);
      args.session_id = c.id;
      ::testing::internal::CaptureStderr();
      const auto line = agent_arguments(args);
      const std::string said = ::testing::internal::GetCapturedStderr();
      // The three results must agree: a good id is passed, with the resume word and without a
      // message; a bad one leaves out both the id and the word, and is reported. A resume word
      // left without its id would make the agent take another argument for it.
      const bool passed = std::find(line.begin(), line.end(), c.id) != line.end();
      const bool resumes =
          std::find(line.begin(), line.end(), kind == AgentKind::Claude ? "--resume" : "resume") != line.end();
      EXPECT_EQ(passed, c.resumed) << c.id;
      EXPECT_EQ(resumes, c.resumed) << c.id;
      EXPECT_EQ(said.empty(), c.resumed) << said;
    }
  }
}

TEST(AgentArguments, CodexByPermissionAndTurn) {
  // "--" ends the options, so the prompt "-rf everything" is taken as text despite its dash.
  EXPECT_EQ(agent_arguments(base_args(AgentKind::Codex, Permission::Read)),
            (Args{"exec", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"read-only\"", "-c",
                  "approval_policy=\"never\"", "--", "-rf everything"}));
  // Index 4 follows "exec", "--json", "--skip-git-repo-check" and "-c". A resumed turn has
  // "resume" as its second word, which moves everything after it by one.
  EXPECT_EQ(agent_arguments(base_args(AgentKind::Codex, Permission::Edit))[4], "sandbox_mode=\"workspace-write\"");
  TurnArgs resumed = base_args(AgentKind::Codex, Permission::Full);
  resumed.session_id = "t1";
  resumed.model = "gpt-5";
  resumed.images = {"/d/1.png", "/d/2.png"};
  // The session id is not next to "resume" but after "--", just before the prompt, as both are
  // positional. Images are passed file by file here, not by folder as for Claude.
  EXPECT_EQ(agent_arguments(resumed),
            (Args{"exec", "resume", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=\"danger-full-access\"",
                  "-c", "approval_policy=\"never\"", "-m", "gpt-5", "--image", "/d/1.png", "--image", "/d/2.png", "--",
                  "t1", "-rf everything"}));
}

TEST(Prompt, Blocks) {
  PromptInput in;
  in.scratch = "/s";
  in.folder = "/song";
  in.text = "Hello";
  // Every framing line as it stands, with each way of naming the compile.
  auto framing = [](const std::string& compile) {
    return "<stavel-studio>\n"
           "You are working inside Stavel Studio, a desktop editor for LilyPond scores, at the request of its user.\n"
           "The user may be a musician rather than a programmer: answer briefly and in plain words, and talk about "
           "the music rather than the code.\n"
           "Edit the .ly and .ily files of this folder directly. Stavel Studio reloads a changed file in its editor "
           "and engraves the score again by itself.\n"
           "After an edit, check that the score still compiles: `" +
           compile +
           "`, run on the score that has \\score or \\book, even when you edited a file it \\includes.\n"
           "/s exists already. Run that command on its own, as it is: without cd, mkdir, &&, ||, pipes or "
           "redirections, which Stavel Studio would have to ask the user about.\n"
           "Never write output files next to the sources. If lilypond reports errors, fix the first one and compile "
           "again.\n"
           "A `warning: bar check failed` means the bar before that | has the wrong length: recount it, do not "
           "remove the bar check. Keep each file's \\version line.\n"
           "</stavel-studio>\n\nHello";
  };
  // The choice goes from weakest to strongest: the bare name "lilypond" when nothing is set, then
  // the configured path, then the check command, which wins although the path is still set. The
  // check command takes no output path.
  EXPECT_EQ(build_prompt(in), framing("lilypond -dbackend=svg -o /s/check <score.ly>"));
  in.lilypond = "/opt/lily/bin/lilypond";
  EXPECT_EQ(build_prompt(in), framing("/opt/lily/bin/lilypond -dbackend=svg -o /s/check <score.ly>"));
  in.check_command = "/opt/stavel/bin/stavel-studio --check-score";
  EXPECT_EQ(build_prompt(in), framing("/opt/stavel/bin/stavel-studio --check-score <score.ly>"));

  // Later turns leave out the long framing, so the commands still set above appear nowhere. What
  // remains comes in a fixed order: editor, attachments, the read-only note, then the user's text.
  in.first_turn = false;
  in.lilypond = "/opt/lily";
  // Named relative to the folder, so /song/parts/a.ily is shown as parts/a.ily.
  in.file = "/song/parts/a.ily";
  in.selection = Selection{3, 9, "c4 d"};
  in.images = {"/i/1.png", "/i/2.png"};
  in.read_only = true;
  in.text = "";
  EXPECT_EQ(build_prompt(in),
            "<editor>\nThe file open in the editor is parts/a.ily.\nThe user has selected lines 3\u20139 of it:\n"
            "```lilypond\nc4 d\n```\n</editor>\n\n<attachments>\nThe user pasted 2 images with this message. Look at "
            "them before you answer; they are saved as:\n- /i/1.png\n- /i/2.png\n</attachments>\n\n<stavel-studio>\n"
            "This turn is read-only: answer without changing any files or running commands.\n</stavel-studio>\n\n");
  in.selection = Selection{12, 12, "x"};
  in.images = {"/i/1.png"};
  in.read_only = false;
  // The path is the folder itself, which leaves no relative name, so it is shown in full.
  in.file = "/song";
  in.text = "Why?";
  EXPECT_EQ(build_prompt(in),
            "<editor>\nThe file open in the editor is /song.\nThe user has selected line 12 of it:\n```lilypond\nx\n```"
            "\n</editor>\n\n<attachments>\nThe user pasted an image with this message. Look at them before you answer; "
            "they are saved as:\n- /i/1.png\n</attachments>\n\nWhy?");
  // The line break inside the text is escaped, so the message stays on one line and only the final
  // newline ends it.
  EXPECT_EQ(claude_input_line("a \"b\"\nc"),
            "{\"message\":{\"content\":\"a \\\"b\\\"\\nc\",\"role\":\"user\"},\"type\":\"user\"}\n");
}

TEST(ScratchFolder, PrivateOrRefused) {
  testing::TempDir dir;
  auto made = private_folder(dir / "mine");
  ASSERT_TRUE(made);
  struct stat st {};
  ASSERT_EQ(stat(made->c_str(), &st), 0);
  // The mask keeps just the permission bits, as st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A folder that is ours but has been opened to others is narrowed again on the next call instead
  // of being refused.
  chmod(made->c_str(), 0777);
  ASSERT_TRUE(private_folder(dir / "mine"));
  stat(made->c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The target would pass by itself, so being a link is the reason for refusal. Following it would
  // let whoever made the link choose where the scratch files go.
  std::filesystem::create_symlink(dir / "mine", dir / "link");
  EXPECT_FALSE(private_folder(dir / "link"));
  dir.write("file", "x");
  EXPECT_FALSE(private_folder(dir / "file"));
  // Only the last folder of the path is created; a missing parent is an error.
  EXPECT_FALSE(private_folder(dir / "missing/parent"));
  // For root, /tmp would be its own folder, so ownership would be no reason to refuse it, and the
  // call could narrow the mode of the real /tmp.
  if (geteuid() != 0) {
    EXPECT_FALSE(private_folder("/tmp"));  // root's, not ours
  }
}

}  // namespace
}  // namespace stavel::agents
