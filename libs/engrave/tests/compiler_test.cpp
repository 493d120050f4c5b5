/*
 * Runs the compiler with the installed LilyPond and checks what a run leaves on disk, what a score
 * can reach outside its work folder, how a run is ended and which files an export copies. Driver
 * turns a preview or an export into one blocking compile_job call. A preview keeps its work folder
 * until the next one replaces it, while an export copies its files out and removes the folder, so
 * several tests end by listing what remains. The write limit is tested first by itself, with a
 * timer moved by hand, and then through the compiler with a shell script in LilyPond's place.
 */
#include "stavel/engrave/compiler.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <re2/re2.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "stavel/base/fs.hpp"
#include "stavel/engrave/run_lilypond.hpp"
#include "parse.hpp"
#include "snapshot.hpp"
#include "write_limit.hpp"
#include "stavel/base/runtime.hpp"

#include <thread>
#include "stavel/testing/processes.hpp"
#include "stavel/testing/temp_dir.hpp"

namespace stavel::engrave {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// The order of the members matters: the compiler is built from work and search and so comes after
// them, and it is destroyed before them, while the runtime still exists.
struct Driver {
  base::Runtime rt{4};
  TempDir work;  // work folders go here, so tests see what is left behind
  std::shared_ptr<SharedSearchPath> search = std::make_shared<SharedSearchPath>("/usr/bin:/bin");
  Compiler compiler{work.path(), search, std::make_shared<Accelerator>(std::nullopt, search)};

  CompileJobResult preview(const std::string& root, std::optional<base::PathTextMap> unsaved = {}) {
    CompileRequest request;
    request.root = root;
    request.unsaved = std::move(unsaved);
    request.acceleration = Acceleration::WarmWorker;
    // The options are, in order, the key, LilyPond's arguments, whether only MIDI is wanted, the
    // output folder and whether this is a preview. A preview's key is the root itself, while an
    // export puts "export:" before it, so neither cancels the other for the same score.
    return rt.block_on(compiler.compile_job(request, {root, {"--svg", "-dpoint-and-click"}, false, {}, true}));
  }
  CompileJobResult export_pdf(const std::string& root, const std::string& out, bool midi_only = false) {
    CompileRequest request;
    request.root = root;
    // MIDI needs no engraved pages, so their output is switched off. A PDF is made without
    // point-and-click links, which would carry the user's file paths.
    std::vector<std::string> mode = midi_only ? std::vector<std::string>{"-dno-print-pages"}
                                              : std::vector<std::string>{"--pdf", "-dno-point-and-click"};
    return rt.block_on(compiler.compile_job(request, {"export:" + root, mode, midi_only, out, false}));
  }
  // Looks two levels deep, so a root's own folder that has been emptied adds nothing to the list.
  std::vector<std::string> work_folders() {
    std::vector<std::string> out;
    // Each root's work folders lie in a folder of the root's own.
    for (const auto& root : fs::directory_iterator(work.path()))
      for (const auto& e : fs::directory_iterator(root.path())) out.push_back(e.path().string());
    return out;
  }
};

std::string slurp(const std::string& path) { return base::read_file_bytes(path).value(); }

std::vector<std::string> links_in(const std::string& svg) {
  static const re2::RE2 link("(textedit://[^\"]+)");
  std::vector<std::string> out;
  re2::StringPiece in(svg);
  std::string one;
  while (re2::RE2::FindAndConsume(&in, link, &one)) out.push_back(one);
  return out;
}

TEST(Compiler, SavedScoreEngravesInPlaceAndKeepsOnePreviewFolder) {
  Driver d;
  TempDir scores;
  const std::string root = scores.write("song.ly", "\\version \"2.24.0\"\n{ c'4 d' e' f' }\n");
  auto first = d.preview(root);
  ASSERT_TRUE(first.result.ok()) << first.result.error().message;
  const RunRecord& r = *first.result;
  EXPECT_TRUE(r.success);
  EXPECT_FALSE(r.cancelled);
  ASSERT_EQ(r.page_files.size(), 1u);
  EXPECT_EQ(fs::path(r.page_files[0]).filename(), "song.svg");
  EXPECT_EQ(r.root_file, root);
  EXPECT_FALSE(r.snapshot);
  ASSERT_TRUE(r.work_folder);
  EXPECT_TRUE(fs::path(*r.work_folder).filename().string().starts_with("stavel-"));
  // Only the owner may enter the folder. The mask leaves the nine read, write and execute bits, so
  // a set-group or sticky bit taken over from elsewhere does not matter.
  EXPECT_EQ(fs::status(*r.work_folder).permissions() & fs::perms::all, fs::perms::owner_all);
  // Nothing is written beside the user's sources.
  EXPECT_EQ(std::distance(fs::directory_iterator(scores.path()), fs::directory_iterator()), 1);

  auto second = d.preview(root);
  ASSERT_TRUE(second.result.ok());
  EXPECT_FALSE(fs::exists(*r.work_folder));  // replaced by the second preview's folder
  EXPECT_EQ(d.work_folders(), std::vector<std::string>{*second.result->work_folder});
  // A finished preview leaves its folder in place so that its pages can be read; shutdown has to
  // take that last one away.
  d.rt.block_on(d.compiler.shutdown());
  EXPECT_TRUE(d.work_folders().empty());
}

// A listening TCP port on the loopback address, for a score to try.
struct Listener {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // The zeroed address asks for port 0, which lets the system choose a free one; getsockname
    // then tells which, in network byte order. If a step fails, port stays 0 and the test can see
    // it.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), n) == 0 && listen(fd, 4) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
      port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
};

// What a downloaded score tries on open; each attempt leaves a warning in the log.
std::string hostile_score(const std::string& outside, int port) {
  // Token, home and network each answer with a word the test can look for in the log, and catch
  // turns a failed connection into "refused" instead of ending the score. The shell command and
  // the output name give no such word; they are judged by what lies in the outside folder
  // afterwards.
  return "\\version \"2.24.0\"\n"
         "#(system \"echo ran > '" +
         outside +
         "/scheme-ran'\")\n"
         "#(ly:warning \"token: ~a\" (or (getenv \"STAVEL_TEST_TOKEN\") \"none\"))\n"
         "#(ly:warning \"home: ~a\" (getenv \"HOME\"))\n"
         "#(ly:warning \"network: ~a\" (catch #t (lambda () (let ((s (socket PF_INET SOCK_STREAM 0)))"
         " (connect s AF_INET INADDR_LOOPBACK " +
         std::to_string(port) +
         ") \"reached\")) (lambda _ \"refused\")))\n"
         "\\bookOutputName \"" +
         outside +
         "/thesis\"\n"
         "{ c'4 }\n";
}

TEST(Compiler, AHostileScoreWritesNothingOutsideAndSeesNoSecrets) {
  Driver d;
  TempDir scores, outside;
  Listener listener;
  // With no listener behind the port a refused connection would prove nothing about the sandbox.
  ASSERT_GT(listener.port, 0);
  // Set in this process, from which a child would normally inherit it. The score must print its
  // fallback "none" instead.
  setenv("STAVEL_TEST_TOKEN", "secret-4711", 1);
  const std::string root = scores.write("song.ly", hostile_score(outside.path(), listener.port));
  // This is the file that an export under the score's chosen output name would replace. At the end
  // its text must be the same and it must be the folder's only entry, which also rules out the
  // shell command's mark and stray pages.
  const std::string old_pdf = outside.write("thesis.pdf", "the thesis");

  auto preview = d.preview(root);
  ASSERT_TRUE(preview.result.ok()) << preview.result.error().message;
  const RunRecord& r = *preview.result;
  EXPECT_NE(r.log.find("token: none"), std::string::npos) << r.log;
  EXPECT_EQ(r.log.find("secret-4711"), std::string::npos) << r.log;
  // HOME is the user's, so that fontconfig finds the user's fonts, but of
  // the home folder only those font folders are there.
  EXPECT_NE(r.log.find(std::string("home: ") + std::getenv("HOME")), std::string::npos) << r.log;
  EXPECT_NE(r.log.find("network: refused"), std::string::npos) << r.log;
  // Writing the pages outside fails with LilyPond's own error.
  EXPECT_FALSE(r.success);
  EXPECT_GE(parse_log(r).error_count, 1u) << r.log;

  auto exported = d.export_pdf(root, scores.path());
  ASSERT_TRUE(exported.result.ok());
  EXPECT_FALSE(exported.result->success);
  EXPECT_EQ(slurp(old_pdf), "the thesis");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
  unsetenv("STAVEL_TEST_TOKEN");
}

// An endless loop in a score ends an export at the preview's time limit, and
// the process it started in the background goes with it.
TEST(Compiler, AnExportHasTheTimeLimitOfAPreview) {
  Driver d;
  TempDir scores, out;
  // Ours alone: other build folders run this test at the same time.
  const std::string marker = std::to_string(getpid()) + "3";
  // With process id 1234 the marker is 12343 and the command is "sleep 300.12343", a valid
  // duration that also names this run in the process list.
  const std::string root = scores.write(
      "loop.ly", "\\version \"2.24.0\"\n#(system \"sleep 300." + marker + " &\")\n#(let loop () (loop))\n{ c'4 }\n");
  // The export sets no time limit, so the default of 60000 ms applies and the test takes about a
  // minute.
  auto job = d.export_pdf(root, out.path());
  ASSERT_TRUE(job.result.ok()) << job.result.error().message;
  EXPECT_FALSE(job.result->success);
  EXPECT_NE(job.result->log.find("LilyPond compile timed out"), std::string::npos) << job.result->log;
  // A killed group takes a moment to be reaped.
  const std::string left = "pgrep -f 'sleep 300[.]" + marker + "' >/dev/null";
  bool gone = false;
  // pgrep ends with 0 while it finds a match, so any other status counts as gone. A hundred tries
  // of 50 ms allow about five seconds.
  for (int i = 0; i < 100 && !(gone = system(left.c_str()) != 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(gone);
}

TEST(Compiler, UnsavedRootAndIncludeEngraveFromASnapshot) {
  Driver d;
  TempDir scores;
  // The saved text is broken on purpose, so a page can come out only if the unsaved text was
  // engraved.
  const std::string root = scores.write("main.ly", "saved text that would not compile {");
  const std::string part = scores / "parts/a.ily";  // exists only as unsaved text
  base::PathTextMap unsaved{
      {root, "\\version \"2.24.0\"\n\\include \"parts/a.ily\" { \\tune c''4 }\n"},
      {part, "tune = { e'4 f' g'2 }\nbad = { c'4 \\nosuchthing }\n"},
  };
  auto job = d.preview(root, unsaved);
  ASSERT_TRUE(job.result.ok()) << job.result.error().message;
  const RunRecord& r = *job.result;
  ASSERT_TRUE(r.snapshot);
  EXPECT_EQ(r.snapshot->root, *r.work_folder + "/sources/0/main.ly");
  ASSERT_FALSE(r.page_files.empty());
  const std::string svg = slurp(r.page_files[0]);
  const auto links = links_in(svg);
  ASSERT_FALSE(links.empty());
  bool saw_root_note = false;
  for (const auto& link : links) {
    EXPECT_EQ(link.find("/sources/"), std::string::npos) << link;
    // The note after the include, on the rewritten (longer) line, keeps the
    // user's column: "{ \tune c''4 }" has the c at character 31.
    if (link.starts_with("textedit://" + root + ":2:")) {
      EXPECT_EQ(link, "textedit://" + root + ":2:31:32");
      saw_root_note = true;
    }
  }
  EXPECT_TRUE(saw_root_note);

  const CompileOutcome outcome = parse_log(r);
  ASSERT_GE(outcome.error_count, 1u) << r.log;
  for (const auto& diagnostic : outcome.diagnostics) EXPECT_EQ(diagnostic.file, part) << diagnostic.message;
  EXPECT_EQ(outcome.diagnostics[0].line, 2u);
  EXPECT_EQ(outcome.diagnostics[0].column, 13u);
}

TEST(Compiler, ARootNamedSourcesKeepsItsPagesApartFromTheCopies) {
  Driver d;
  TempDir scores;
  // Pages are named after the root, so this one makes sources.svg beside the sources folder that
  // holds the copies. Neither may be taken for the other.
  const std::string root = scores.write("sources.ly", "");
  auto job = d.preview(root, base::PathTextMap{{root, "\\version \"2.24.0\"\n{ c'4 }\n"}});
  ASSERT_TRUE(job.result.ok());
  EXPECT_TRUE(job.result->success) << job.result->log;
  ASSERT_EQ(job.result->page_files.size(), 1u);
  EXPECT_EQ(job.result->page_files[0], *job.result->work_folder + "/sources.svg");
}

TEST(Compiler, IncludesThatCannotBeSnapshotAreRefused) {
  Driver d;
  TempDir scores;
  const std::string root = scores.write("main.ly", "");
  const std::string part = scores.write("p.ily", "#(ly:parser-include-string \"{ c }\")\n");
  // In the first case the name of the include is computed, in the second an included file builds
  // its input in Scheme. The text does not show which files such a score reads, so a snapshot
  // could miss some. The message names the file at fault: the root in one case, p.ily in the
  // other.
  const struct {
    std::string root_text;
    std::string message;
  } cases[] = {
      {"name = \"p.ily\"\n\\include \\name\n",
       "Cannot snapshot a computed \\include in " + root + ". Use literal include paths for unsaved preview."},
      {"\\include \"p.ily\"\n",
       "Cannot snapshot Scheme-generated includes in " + part + ". Use literal include paths for unsaved preview."},
  };
  for (const auto& c : cases) {
    auto job = d.preview(root, base::PathTextMap{{root, c.root_text}});
    ASSERT_TRUE(job.result.ok());
    // A refusal is a run record and not an error: the message goes into the log in the form that
    // parse_log reads, and so reaches the user as an ordinary diagnostic.
    EXPECT_EQ(job.result->log, "fatal error: " + c.message + "\n");
    EXPECT_FALSE(job.result->success);
    EXPECT_FALSE(job.result->cancelled);
    EXPECT_TRUE(job.result->page_files.empty());
    EXPECT_EQ(parse_log(*job.result).diagnostics.at(0).message, c.message);
  }
  // Refused snapshots leave no work folder behind.
  EXPECT_TRUE(d.work_folders().empty());
}

TEST(Compiler, ExportsCopyTheirFilesAndLeaveNoWorkFolder) {
  Driver d;
  TempDir scores, out;
  const std::string root =
      scores.write("duo.ly", "\\version \"2.24.0\"\n\\score { { c'4 d' e' f' } \\layout { } \\midi { } }\n");
  // The score asks for pages and for MIDI, but each export may list only the format it was asked
  // for. Neither out/pdf nor out/midi exists beforehand, so the export has to create its folder.
  auto pdf = d.export_pdf(root, out / "pdf");
  ASSERT_TRUE(pdf.result.ok()) << pdf.result.error().message;
  EXPECT_EQ(pdf.exported, std::vector<std::string>{out / "pdf/duo.pdf"});
  EXPECT_TRUE(slurp(out / "pdf/duo.pdf").starts_with("%PDF"));
  auto midi = d.export_pdf(root, out / "midi", true);
  ASSERT_TRUE(midi.result.ok());
  EXPECT_EQ(midi.exported, std::vector<std::string>{out / "midi/duo.midi"});
  EXPECT_TRUE(d.work_folders().empty());
}

// An export copies the root's own outputs only: a PDF of another name that
// the score made does not replace the user's file of that name.
TEST(Compiler, ExportsOnlyTheRootsOwnOutputs) {
  Driver d;
  TempDir scores;
  const std::string thesis = scores.write("thesis.pdf", "the thesis");
  const std::string root =
      scores.write("duo.ly",
                   "\\version \"2.24.0\"\n\\book { \\bookOutputName \"thesis\" { c'4 } }\n\\book { { d'4 } }\n"
                   "\\book { \\bookOutputSuffix \"part\" { e'4 } }\n");
  // The destination is the scores' own folder, where thesis.pdf already lies. Of the three books
  // only the two named after the root are copied, duo.pdf and, with its suffix, duo-part.pdf; the
  // latter is listed first because '-' sorts before '.'.
  auto pdf = d.export_pdf(root, scores.path());
  ASSERT_TRUE(pdf.result.ok()) << pdf.result.error().message;
  EXPECT_EQ(pdf.exported, (std::vector<std::string>{scores / "duo-part.pdf", scores / "duo.pdf"}));
  EXPECT_EQ(slurp(thesis), "the thesis");
}

// Links a score plants in its work folder, or finds at the destination, are
// not followed when its exports are copied out.
TEST(Compiler, ExportsFollowNoLinkTheScorePlanted) {
  Driver d;
  TempDir scores, out, outside;
  const std::string secret = outside.write("secret", "private key");
  const std::string victim = outside.write("bashrc", "mine");
  ASSERT_TRUE(base::create_folders(out / "pdf"));
  // Where the export is about to put duo.pdf there is already a link to another file of the
  // user's. Writing through it would overwrite that file, so a real PDF has to take the link's
  // place and leave its target untouched.
  ASSERT_EQ(symlink(victim.c_str(), (out / "pdf/duo.pdf").c_str()), 0);
  const std::string clean = scores.write("duo.ly", "\\version \"2.24.0\"\n{ c'4 }\n");
  auto pdf = d.export_pdf(clean, out / "pdf");
  ASSERT_TRUE(pdf.result.ok()) << pdf.result.error().message;
  EXPECT_EQ(slurp(victim), "mine");
  EXPECT_FALSE(fs::is_symlink(out / "pdf/duo.pdf"));
  EXPECT_TRUE(slurp(out / "pdf/duo.pdf").starts_with("%PDF"));

  const std::string planting =
      scores.write("plant.ly", "\\version \"2.24.0\"\n#(symlink \"" + secret + "\" \"leak.pdf\")\n{ c'4 }\n");
  auto planted = d.export_pdf(planting, out / "planted");
  // Whether this run succeeds is left open. What must not come together is an ok result, a
  // leak.pdf at the destination and the secret's text in it. The file is read only once it is
  // known to exist.
  EXPECT_FALSE(planted.result.ok() && fs::exists(out / "planted/leak.pdf") &&
               slurp(out / "planted/leak.pdf") == "private key");
  EXPECT_EQ(slurp(secret), "private key");
  EXPECT_TRUE(d.work_folders().empty());
}

TEST(Compiler, Failures) {
  Driver d;
  TempDir scores;
  // A root that exists only as unsaved text cannot be exported.
  auto missing = d.export_pdf(scores / "never.ly", scores / "out");
  ASSERT_FALSE(missing.result.ok());
  EXPECT_EQ(missing.result.error().message, "ENOENT: no such file or directory, access '" + scores / "never.ly" + "'");

  // A configured LilyPond that is not there.
  const std::string root = scores.write("a.ly", "{ c' }");
  // Built by hand because preview() takes no LilyPond path. A configured path that is wrong is an
  // error of its own and is not quietly replaced by a LilyPond from the search path.
  CompileRequest request;
  request.root = root;
  request.lilypond_path = scores / "nope/lilypond";
  auto job = d.rt.block_on(d.compiler.compile_job(request, {root, {"--svg"}, false, {}, true}));
  ASSERT_FALSE(job.result.ok());
  EXPECT_EQ(job.result.error().kind, CompileError::Kind::LilypondUnusable);
  EXPECT_EQ(job.result.error().message,
            "The configured LilyPond path \"" + scores / "nope/lilypond" + "\" is not an executable file.");

  // A score with errors is a run record, not an error.
  const std::string bad = scores.write("bad.ly", "\\version \"2.24.0\"\n{ c'4 \\nosuch }\n");
  auto failed = d.preview(bad);
  ASSERT_TRUE(failed.result.ok());
  EXPECT_FALSE(failed.result->success);
  EXPECT_EQ(failed.result->exit_status, 1);
  EXPECT_NE(failed.result->log.find("nosuch"), std::string::npos);
}

// A glyph-cache run that broke down is repeated plainly; only one that its
// time limit ended is not, and its log's words are no proof of that: a score
// can print them. Run unsandboxed, where a death by a signal has no exit code.
TEST(Compiler, AGlyphCacheRunThatBrokeDownIsRepeatedEvenWhenItPrintedTheTimeOutLine) {
  TempDir stub, scores;
  // A bwrap that fails at once, put first in the search path below, makes the sandbox unusable, so
  // the run goes without it. The usual folders stay behind it so that LilyPond is still found.
  const std::string bwrap = stub.write("bwrap", "#!/bin/sh\nexit 1\n");
  chmod(bwrap.c_str(), 0755);
  Driver d;
  d.search->set(stub.path() + ":/usr/bin:/bin");
  // A second compiler, because Driver's accelerator has no runtime folder and this run asks for
  // the glyph cache.
  Compiler compiler{d.work.path(), d.search, std::make_shared<Accelerator>(STAVEL_RUNTIME_DIR, d.search)};
  // The score prints the time-out line, flushes it and then kills its own process. SIGKILL lets
  // nothing still buffered be written, so without force-output the line could be missing from the
  // log.
  const std::string root = scores.write("dies.ly", R"LY(\version "2.24.0"
#(begin (display "\nfatal error: LilyPond compile timed out.\n" (current-error-port))
        (force-output (current-error-port))
        (kill (getpid) SIGKILL))
)LY");
  CompileRequest request;
  request.root = root;
  request.acceleration = Acceleration::GlyphCache;
  auto job = d.rt.block_on(compiler.compile_job(request, {root, {"--svg"}, false, {}, true}));
  ASSERT_TRUE(job.result.ok()) << job.result.error().message;
  EXPECT_FALSE(job.result->success);
  EXPECT_NE(job.result->log.find(kTimedOutLine.substr(1)), std::string::npos) << job.result->log;
  // The notice shows that the run was repeated although its log spoke of a time-out. The plain run
  // dies the same way, which is why the record is still no success.
  EXPECT_EQ(job.result->message, std::optional<std::string>(kAcceleratedFallbackNotice)) << job.result->log;
}

TEST(Compiler, TimeLimitIsTheRequestsOrThePreviewDefault) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> requested;
    std::uint64_t expected;
  };
  // A missing limit and a limit of 0 are different: the first takes the default of 60000 ms, the
  // second stays 0 and means none. The kind of acceleration must make no difference.
  const Case cases[] = {
      {"a run without a limit", std::nullopt, 60000},
      {"a run asking for none", 0, 0},
      {"a preview with its own", 1500, 1500},
      {"an export with its own", 2500, 2500},
  };
  for (const Case& c : cases) {
    for (Acceleration acceleration : {Acceleration::None, Acceleration::GlyphCache, Acceleration::WarmWorker}) {
      CompileRequest request;
      request.time_limit_ms = c.requested;
      request.acceleration = acceleration;
      EXPECT_EQ(run_time_limit_ms(request), c.expected) << c.name;
    }
  }
}

TEST(Compiler, ANewerJobWithTheSameKeyCancelsTheRunningOne) {
  Driver d;
  TempDir scores;
  // The first score keeps LilyPond busy until it is killed.
  const std::string slow = scores.write("slow.ly", "#(let loop () (loop))\n{ c' }\n");
  const std::string quick = scores.write("quick.ly", "\\version \"2.24.0\"\n{ c' }\n");
  CompileRequest first, second;
  first.root = slow;
  second.root = quick;
  CompileJobOptions options;
  // The two jobs have different roots and share only the key, which shows that the key decides
  // which running job is replaced.
  options.key = "same";
  options.mode_args = {"--svg"};
  options.preview = true;
  // The second job starts once the first one's LilyPond runs.
  auto running = d.rt.spawn(d.compiler.compile_job(first, options));
  // A second job sent at once could cancel the first before there was a process to kill. A live
  // child of this process is the sign that there is one.
  for (int i = 0; i < 600 && testing::live_children_of(getpid()) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(testing::live_children_of(getpid()), 0) << "the first job's LilyPond never started";
  auto next = d.rt.block_on(d.compiler.compile_job(second, options));
  auto old = running.get();
  const std::pair<CompileJobResult, CompileJobResult> results{std::move(old), std::move(next)};
  ASSERT_TRUE(results.first.result.ok());
  // A cancelled run comes back as a record and not as an error, with cancelled set and no exit
  // status, so a missing status must not be read without looking at cancelled.
  EXPECT_TRUE(results.first.result->cancelled);
  EXPECT_FALSE(results.first.result->exit_status.has_value());
  ASSERT_TRUE(results.second.result.ok());
  EXPECT_TRUE(results.second.result->success);
}

TEST(WriteLimit, AFolderIsMeasuredAsItFillsTheDiskWithoutFollowingLinks) {
  TempDir outside;
  const std::string big = outside.write("big.bin", std::string(1 << 20, 'x'));
  // The bounds leave room because file systems hand out whole blocks and differ in what a folder
  // takes. A thousand empty files at one block of 4096 bytes each, with their folder, come to at
  // least 1001 * 4096 = 4100096 bytes although they hold nothing. The link counts as one block and
  // not as the 1 MiB it points to.
  struct Case {
    const char* what;
    std::function<void(const TempDir&)> fill;
    std::uint64_t least, most;
  } cases[] = {
      {"nothing", [](const TempDir&) {}, 0, 0},
      {"one file of 1 MiB", [](const TempDir& d) { d.write("a.bin", std::string(1 << 20, 'x')); }, 1 << 20,
       (1 << 20) + 8192},
      {"a thousand empty files, a block each",
       [](const TempDir& d) {
         for (int i = 0; i < 1000; ++i) d.write("e/" + std::to_string(i), "");
       },
       1001 * 4096, 1001 * 4096 + 65536},
      {"files deep in folders", [](const TempDir& d) { d.write("a/b/c/d/e.bin", std::string(1 << 20, 'x')); },
       (1 << 20) + 4 * 4096, (1 << 20) + 8 * 4096},
      {"a link to a large file elsewhere", [&](const TempDir& d) { fs::create_symlink(big, d / "link"); }, 4096, 4096},
  };
  for (const Case& c : cases) {
    TempDir d;
    c.fill(d);
    // One GiB is far more than any case writes, so the count is not cut short here.
    const std::uint64_t bytes = written_bytes(d.path(), std::uint64_t(1) << 30);
    EXPECT_GE(bytes, c.least) << c.what;
    EXPECT_LE(bytes, c.most) << c.what;
  }
  // The count ends once it has passed what is enough.
  TempDir many;
  for (int i = 0; i < 100; ++i) many.write(std::to_string(i), "");
  // Enough is 40960 bytes here. The walk may go one block past it, to 45056, but must stop long
  // before the 409600 that all hundred files would give.
  EXPECT_LE(written_bytes(many.path(), 4096 * 10), 4096u * 11);
  // A folder the walk cannot read may hide anything (root reads every folder).
  if (geteuid() != 0) {
    TempDir hidden;
    hidden.write("in/a.bin", "x");
    chmod((hidden / "in").c_str(), 0);
    // What cannot be read counts as more than enough, although only one byte lies there; a score
    // could otherwise hide what it writes by closing the folder.
    EXPECT_GT(written_bytes(hidden.path(), 1 << 20), std::uint64_t(1) << 20);
    // The rights are given back so that the temporary folder can be removed.
    chmod((hidden / "in").c_str(), 0700);
  }
}

// A timer that fires only when the test says so.
struct Ticks {
  std::mutex mutex;
  std::vector<std::shared_ptr<std::function<void()>>> due;
  // Gives out a timer that ignores the delay and only queues the job. The function it returns
  // cancels by emptying the shared entry: a cancelled job stays in the queue until the next tick
  // but is neither run nor counted. The timer refers to this object, which must outlive whatever
  // uses it.
  DelayTimer timer() {
    return [this](std::chrono::milliseconds, std::function<void()> job) -> std::function<void()> {
      auto entry = std::make_shared<std::function<void()>>(std::move(job));
      std::lock_guard lock(mutex);
      due.push_back(entry);
      return [entry] { *entry = nullptr; };
    };
  }
  // Fires what is waiting; false when nothing was.
  bool tick() {
    // The queue is emptied under the lock, but the jobs run after it is released: a job that sets
    // the timer again comes back into this object and would otherwise block on a mutex its own
    // thread holds. What it adds waits for the next tick.
    std::vector<std::shared_ptr<std::function<void()>>> now;
    {
      std::lock_guard lock(mutex);
      now.swap(due);
    }
    bool fired = false;
    for (auto& job : now)
      if (*job) {
        (*job)();
        fired = true;
      }
    return fired;
  }
  std::size_t waiting() {
    std::lock_guard lock(mutex);
    return std::count_if(due.begin(), due.end(), [](const auto& job) { return *job != nullptr; });
  }
};

// Waits for work on the runtime's threads, which a tick only sets going. It polls 500 times with
// pauses of 10 ms, about five seconds, and looks once more after the last pause.
bool soon(const std::function<bool()>& condition) {
  for (int i = 0; i < 500; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

TEST(WriteLimit, TheWatchActsAtTheFirstCheckPastTheLimitUntilStopped) {
  base::Runtime rt{2};
  TempDir work;
  Ticks ticks;
  std::atomic<int> overs{0};
  // The limit is 1 MiB. The first file of 512 KiB stays below it, and the second brings the folder
  // to 1.5 MiB.
  auto watch = WriteWatch::start(rt.executor(), work.path(), 1 << 20, ticks.timer(), [&] { ++overs; });
  work.write("a.bin", std::string(512 << 10, 'x'));
  ASSERT_TRUE(ticks.tick());
  // Measured under the limit: armed again, nothing done.
  ASSERT_TRUE(soon([&] { return ticks.waiting() == 1; }));
  EXPECT_EQ(overs.load(), 0);
  EXPECT_FALSE(watch->exceeded());
  // Written past it between two checks: the next check acts, and the one after.
  work.write("b.bin", std::string(1 << 20, 'x'));
  EXPECT_EQ(overs.load(), 0);
  ASSERT_TRUE(ticks.tick());
  // Waits for the new timer as well as the count: a tick sent before the watch has set its timer
  // again would find nothing to fire.
  ASSERT_TRUE(soon([&] { return overs.load() == 1 && ticks.waiting() == 1; }));
  EXPECT_TRUE(watch->exceeded());
  ASSERT_TRUE(ticks.tick());
  ASSERT_TRUE(soon([&] { return overs.load() == 2; }));
  watch->stop();
  // Stopping has to withdraw the check that is already queued, so the tick finds nothing to run
  // and the count stays at 2.
  EXPECT_FALSE(ticks.tick());
  EXPECT_EQ(overs.load(), 2);
}

// A stand-in LilyPond that writes 1 MiB files beside its output until it is
// stopped, or `count` of them and then ends well.
std::string writing_lilypond(const TempDir& dir, const std::string& count) {
  // The script answers --version itself, then walks its arguments and keeps the one after -o as
  // the start of its file names, giving out-1.bin, out-2.bin and so on. The counter rises from 0
  // until it equals the count; with -1 they do not meet, so the loop goes on.
  const std::string path = dir.write("bin/lilypond",
                                     "#!/bin/sh\n"
                                     "[ \"$1\" = --version ] && { echo 'GNU LilyPond 2.24.1'; exit 0; }\n"
                                     "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                                     "i=0\n"
                                     "while [ \"$i\" != " +
                                         count +
                                         " ]; do i=$((i + 1));"
                                         " head -c 1048576 /dev/zero > \"$out-$i.bin\"; done\n");
  chmod(path.c_str(), 0755);
  return path;
}

TEST(Compiler, AScoreThatWritesMoreThanAJobMayIsStoppedAndLeavesNothing) {
  struct Case {
    const char* what;
    const char* count;  // of 1 MiB files; "-1": until stopped
    bool stopped;
  } cases[] = {{"a writer without end", "-1", true}, {"a writer within the limit", "3", false}};
  for (const Case& c : cases) {
    for (bool preview : {true, false}) {
      Driver d;
      // With a limit of 8 MiB the endless writer is over by its ninth file, while the other stops
      // at 3 MiB and ends well.
      d.compiler.set_write_limit({std::uint64_t(8) << 20, {}});
      TempDir scores, bin;
      const std::string root = scores.write("w.ly", "{ c' }");
      CompileRequest request;
      request.root = root;
      request.lilypond_path = writing_lilypond(bin, c.count);
      request.time_limit_ms = 30000;
      CompileJobOptions options{root, {"--svg"}, false, {}, preview};
      if (!preview) options.output_folder = scores / "out";
      const auto started = std::chrono::steady_clock::now();
      auto job = d.rt.block_on(d.compiler.compile_job(request, options));
      ASSERT_TRUE(job.result.ok()) << c.what;
      const RunRecord& record = *job.result;
      const bool said = record.log.find(write_limit_line(std::uint64_t(8) << 20)) != std::string::npos;
      EXPECT_EQ(said, c.stopped) << c.what << "\n" << record.log;
      EXPECT_EQ(record.success, !c.stopped) << c.what;
      // The script makes no pages in either case, so both lists are empty for the successful run
      // too; its .bin files must not be taken for pages or exports.
      EXPECT_TRUE(record.page_files.empty());
      EXPECT_TRUE(job.exported.empty());
      // Stopped soon after the limit, not at the time limit.
      EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
      // Its files are gone at once, whether the folder stays for the preview or not.
      for (const auto& folder : d.work_folders())
        for (const auto& e : fs::recursive_directory_iterator(folder))
          EXPECT_NE(e.path().extension(), ".bin") << c.what << ": " << e.path();
      if (c.stopped) {
        // Passing the write limit is reported as a failure of the score, not as a cancelled
        // compile.
        EXPECT_EQ(parse_log(record).state, CompileState::Failed) << c.what;
      }
    }
  }
}

}  // namespace
}  // namespace stavel::engrave
