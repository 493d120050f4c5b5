#include "stavel/engrave/sandbox.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "stavel/engrave/locate.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "stavel/testing/lilypond_run.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;

std::optional<std::string> value_in(const std::vector<base::EnvChange>& env, const std::string& name) {
  std::optional<std::string> value;
  for (const auto& change : env)
    if (change.name == name) value = change.value;
  return value;
}

bool kernel_allows_bwrap() { return system("bwrap --ro-bind / / true >/dev/null 2>&1") == 0; }

TEST(Sandbox, TheEnvironmentHoldsOnlyWhatLilyPondNeeds) {
  setenv("STAVEL_TEST_TOKEN", "secret", 1);
  setenv("GUILE_LOAD_COMPILED_PATH", "/mine", 1);
  const auto env = minimal_environment({{"PATH", "/usr/bin"}, {"LANGUAGE", "en"}}, "/work/here");
  EXPECT_EQ(value_in(env, "STAVEL_TEST_TOKEN"), std::nullopt);
  EXPECT_EQ(value_in(env, "PATH"), "/usr/bin");
  EXPECT_EQ(value_in(env, "LANGUAGE"), "en");
  EXPECT_EQ(value_in(env, "LC_ALL"), "C.UTF-8");
  EXPECT_EQ(value_in(env, "HOME"), "/work/here");
  // Ours stays: it is not removed, and nothing sets another.
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](auto& c) { return c.name == "GUILE_LOAD_COMPILED_PATH"; }));
  unsetenv("STAVEL_TEST_TOKEN");
  unsetenv("GUILE_LOAD_COMPILED_PATH");
}

TEST(Sandbox, TheCommandLineBindsRealFoldersReadableBeforeWritable) {
  base::ChildSpec spec{.program = "/usr/bin/lilypond", .args = {"-o", "/w/song", "song.ly"}};
  spec.new_process_group = true;
  TempDir s, w;
  spec.cwd = s.path();
  const auto out = bwrap_spec("/usr/bin/bwrap", spec, {{w.path()}, {s.path(), "/bin", "/no/such/folder"}});
  // A folder is bound once when it is where it says; a system link (/bin) is
  // not bound again, a missing folder not at all; the limits go around the program.
  const std::vector<std::string> tail{"--ro-bind",
                                      s.path(),
                                      s.path(),
                                      "--ro-bind",
                                      "/usr/bin",
                                      "/usr/bin",
                                      "--bind",
                                      w.path(),
                                      w.path(),
                                      "--remount-ro",
                                      "/",
                                      "--chdir",
                                      s.path(),
                                      "--",
                                      "/usr/bin/prlimit",
                                      "--nproc=64",
                                      "--fsize=536870912",
                                      "--",
                                      "/usr/bin/lilypond",
                                      "-o",
                                      "/w/song",
                                      "song.ly"};
  EXPECT_EQ(out.program, "/usr/bin/bwrap");
  ASSERT_GE(out.args.size(), tail.size());
  EXPECT_EQ(std::vector<std::string>(out.args.end() - tail.size(), out.args.end()), tail);
  for (const char* flag : {"--die-with-parent", "--unshare-all"})
    EXPECT_NE(std::find(out.args.begin(), out.args.end(), flag), out.args.end()) << flag;
  EXPECT_TRUE(out.new_process_group);
  EXPECT_EQ(out.cwd, s.path());
}

// Runs a shell command as LilyPond would be run, with `search` as PATH.
LilyPondRun run_in(const std::string& folder, const std::string& search, const std::string& script) {
  RunRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", script};
  request.cwd = folder;
  request.search_path = std::make_shared<SharedSearchPath>(search);
  request.sandbox.writable = {folder};
  return testing::test_runtime().block_on(run_lilypond(request)).value();
}

// Where bubblewrap is missing or cannot set up its namespaces, the run goes
// on without it, and the notice is taken once.
TEST(Sandbox, WithoutAUsableBubblewrapRunsAsBeforeAndSaysSoOnce) {
  TempDir dir, stub;
  const std::string refusing =
      stub.write("bin/bwrap", "#!/bin/sh\necho 'bwrap: No permissions to creating new namespace' >&2\nexit 1\n");
  chmod(refusing.c_str(), 0755);
  auto& rt = testing::test_runtime();
  EXPECT_EQ(rt.block_on(usable_bwrap(stub / "bin")), std::nullopt);
  EXPECT_EQ(rt.block_on(usable_bwrap(dir.path())), std::nullopt);  // none on the path
  EXPECT_FALSE(take_no_sandbox_notice());

  const std::string outside = dir / "outside.txt";
  const auto run =
      run_in(dir.path(), stub / "bin:/usr/bin:/bin", "echo ran > '" + outside + "'; echo \"$STAVEL_TEST_TOKEN\"");
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(outside));  // no sandbox: the write lands
  EXPECT_TRUE(take_no_sandbox_notice());
  EXPECT_FALSE(take_no_sandbox_notice());
}

// A bubblewrap before 0.10 knows no --size: the sandbox holds without a
// sized /tmp (the system's own files are not there).
TEST(Sandbox, ABubblewrapWithoutSizesStillSandboxes) {
  if (!kernel_allows_bwrap()) GTEST_SKIP() << "this kernel refuses bubblewrap's user namespaces";
  TempDir work, stub;
  const std::string old =
      stub.write("bin/bwrap", "#!/bin/sh\nfor a; do [ \"$a\" = --size ] && exit 1; done\nexec /usr/bin/bwrap \"$@\"\n");
  chmod(old.c_str(), 0755);
  auto& rt = testing::test_runtime();
  EXPECT_EQ(rt.block_on(usable_bwrap(stub / "bin")), old);
  const auto run = run_in(work.path(), stub / "bin:/usr/bin:/bin",
                          "echo t > /tmp/t && cat /tmp/t; test -e /etc/passwd || echo no-passwd");
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "t\nno-passwd\n");
}

TEST(Sandbox, TheRunsFolderIsTheOnlyWritablePlace) {
  if (!kernel_allows_bwrap()) GTEST_SKIP() << "this kernel refuses bubblewrap's user namespaces";
  TempDir work, outside;
  unlink("/etc/stavel-sandbox-test");
  auto& rt = testing::test_runtime();
  EXPECT_EQ(rt.block_on(usable_bwrap("/usr/bin:/bin")), "/usr/bin/bwrap");
  // Files the run was not given are not there at all (the system's own
  // included); the empty root is read-only, /tmp is private.
  const std::string script =
      "echo in > in.txt; echo out > /etc/stavel-sandbox-test; echo out > ../out.txt; echo t > /tmp/t; cat /tmp/t; test "
      "-e '" +
      outside.path() + "' || echo hidden; test -e /etc/passwd || echo no-passwd";
  const auto run = run_in(work.path(), "/usr/bin:/bin", script);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_TRUE(std::filesystem::exists(work / "in.txt"));
  EXPECT_FALSE(std::filesystem::exists("/etc/stavel-sandbox-test"));
  EXPECT_FALSE(std::filesystem::exists(work / "../out.txt"));  // the private /tmp took it
  EXPECT_NE(run.stderr_text.find("Read-only file system"), std::string::npos) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "t\nhidden\nno-passwd\n");

  // The score's processes and the size of each file it writes are limited
  // (the kernel lets root pass the first, so it is read, not tried).
  const auto limits =
      run_in(work.path(), "/usr/bin:/bin", "grep -E '^Max (processes|file size)' /proc/self/limits | tr -s ' '");
  EXPECT_NE(limits.stdout_text.find("Max processes 64 64 processes"), std::string::npos) << limits.stdout_text;
  EXPECT_NE(limits.stdout_text.find("Max file size 536870912 536870912 bytes"), std::string::npos)
      << limits.stdout_text;
}

// Read-only binds do not stop a connect: a score may make no socket at all,
// while pipes, files and the rest of the system work as before.
TEST(Sandbox, NoUnixOrInternetSocketCanBeMade) {
  if (!kernel_allows_bwrap()) GTEST_SKIP() << "this kernel refuses bubblewrap's user namespaces";
  TempDir work;
  // A listener in the run's own folder, which the sandbox binds.
  const std::string listener = work / "here.sock";
  const int server = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", listener.c_str());
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(server, 1), 0);
  struct Case {
    const char* what;
    const char* python;
    const char* expected;
  } cases[] = {
      {"a Unix socket to the listener", "s=socket.socket(socket.AF_UNIX); s.connect('here.sock'); print('connected')",
       "PermissionError"},
      {"an IPv4 socket", "socket.socket(socket.AF_INET); print('made')", "PermissionError"},
      {"an IPv6 datagram socket", "socket.socket(socket.AF_INET6, socket.SOCK_DGRAM); print('made')",
       "PermissionError"},
      {"a pair of Unix sockets", "socket.socketpair(); print('made')", "PermissionError"},
      // io_uring makes its sockets past the filter.
      {"an io_uring",
       "import ctypes,os; c=ctypes.CDLL(None, use_errno=True); c.syscall(425, 8, ctypes.create_string_buffer(120)); "
       "print(os.strerror(ctypes.get_errno()))",
       "Function not implemented"},
      {"a pipe", "import os; r,w=os.pipe(); os.write(w,b'x'); print(os.read(r,1))", "b'x'"},
      {"a file", "open('f.txt','w').write('x'); print(open('f.txt').read())", "x\n"},
  };
  for (const Case& c : cases) {
    const auto run = run_in(work.path(), "/usr/bin:/bin",
                            std::string("python3 -c \"import socket\n") + c.python + "\" 2>&1 | tail -1");
    EXPECT_NE(run.stdout_text.find(c.expected), std::string::npos) << c.what << ": " << run.stdout_text;
  }
  close(server);
}

// LilyPond adds its own font folder to fontconfig as it starts, and in the
// sandbox no cache folder is writable: an installation whose fonts were never
// cached (a fresh machine, a LilyPond unpacked into the home folder) must
// still engrave with a clean log. The installation here is the real one seen
// through a new prefix, so its font folder is one fontconfig has not seen;
// the test's own cache folder keeps the system's untouched.
TEST(Sandbox, AnInstallationWhoseFontsWereNeverCachedEngravesWithACleanLog) {
  if (!kernel_allows_bwrap()) GTEST_SKIP() << "this kernel refuses bubblewrap's user namespaces";
  namespace fs = std::filesystem;
  std::string real_data;
  for (const auto& entry : fs::directory_iterator("/usr/share/lilypond"))
    if (fs::is_directory(entry.path() / "fonts/otf")) real_data = entry.path();
  ASSERT_FALSE(real_data.empty());
  TempDir t;
  const std::string data = t / ("prefix/share/lilypond/" + fs::path(real_data).filename().string());
  const auto link_entries = [](const fs::path& from, const fs::path& to, const std::string& except) {
    fs::create_directories(to);
    for (const auto& entry : fs::directory_iterator(from))
      if (entry.path().filename() != except) fs::create_symlink(entry.path(), to / entry.path().filename());
  };
  link_entries(real_data, data, "fonts");
  link_entries(real_data + "/fonts", data + "/fonts", "otf");
  link_entries(real_data + "/fonts/otf", data + "/fonts/otf", "");
  fs::create_directories(t / "prefix/bin");
  fs::create_symlink("/usr/bin/lilypond", t / "prefix/bin/lilypond");
  const std::string config =
      t.write("fonts.conf", "<?xml version=\"1.0\"?>\n<fontconfig><cachedir>" + t / "cache" +
                                "</cachedir><include>/etc/fonts/fonts.conf</include></fontconfig>\n");
  setenv("FONTCONFIG_FILE", config.c_str(), 1);
  t.write("work/song.ly", "\\version \"2.24.0\"\n{ c'4 }\n");

  base::ChildSpec spec{
      .program = t / "prefix/bin/lilypond", .args = {"--loglevel=WARNING", "--svg", "song.ly"}, .cwd = t / "work"};
  auto& rt = testing::test_runtime();
  spec.env = rt.block_on(lilypond_child_environment("/usr/bin/lilypond", "/usr/bin:/bin"));
  spec.env.insert(spec.env.end(), {{"LILYPOND_DATADIR", data}, {"FONTCONFIG_FILE", config}});
  SandboxPlan plan;
  plan.readable = {t.path()};
  plan.writable = {t / "work"};
  const Sandboxed boxed = rt.block_on(sandboxed(std::move(spec), "/usr/bin:/bin", std::move(plan)));
  unsetenv("FONTCONFIG_FILE");
  auto child = base::Child::spawn(rt.executor(), boxed.spec);
  ASSERT_TRUE(child.ok());
  const auto output = rt.block_on(base::collect_output(*child, std::chrono::seconds(120), nullptr));
  ASSERT_TRUE(output.ok());
  EXPECT_TRUE(output->status.success()) << output->err;
  EXPECT_EQ(output->err, "");
  EXPECT_TRUE(fs::exists(t / "work/song.svg"));
}

TEST(Sandbox, TheSocketFilterIsHandedToBubblewrapAboveTheChildsDescriptors) {
  base::ChildSpec spec{.program = "/usr/bin/lilypond"};
  spec.inherit.push_back({5, 0});
  const auto out = bwrap_spec("/usr/bin/bwrap", spec, {}, true, 42);
  const auto at = std::find(out.args.begin(), out.args.end(), "--seccomp");
  ASSERT_NE(at, out.args.end());
  EXPECT_EQ(*(at + 1), "6");
  ASSERT_EQ(out.inherit.size(), 2u);
  EXPECT_EQ(out.inherit.back().child_fd, 6);
  EXPECT_EQ(out.inherit.back().parent_fd, 42);
  // Eight bytes an instruction, as bwrap reads it.
  EXPECT_EQ(socket_filter().size() % 8, 0u);
  EXPECT_FALSE(socket_filter().empty());
}

}  // namespace
}  // namespace stavel::engrave
