// Bundles that a signed update could still carry, unpacked against an
// installed copy in a temporary prefix: each hostile one is refused with the
// old install whole and nothing written outside it; plain ones go in with
// their modes masked.
#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "stavel/update/install.hpp"

namespace fs = std::filesystem;
using namespace stavel::update;

namespace {

// One entry of a test bundle. The cases fill it by position, so the order of the fields matters: a
// link leaves content empty, and a hard link leaves content and link empty.
struct Member {
  std::string path;
  mode_t type = AE_IFREG;
  mode_t mode = 0644;
  std::string content;
  std::string link;         // a symlink's target
  std::string hardlink;     // a hard link's target member
  std::uint64_t zeros = 0;  // that many zero bytes instead of `content`
};

// Writes the members in the given order, so a test decides what is unpacked before a bad entry
// turns up. It returns void because the ASSERT macros need that; a failed one leaves only this
// function, not the test that called it.
void write_bundle(const fs::path& to, const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_filter_option(a, "gzip", "compression-level", "1");
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, to.c_str()), ARCHIVE_OK);
  for (const auto& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.path.c_str());
    archive_entry_set_filetype(e, m.type);
    archive_entry_set_perm(e, m.mode);
    if (!m.link.empty()) archive_entry_set_symlink(e, m.link.c_str());
    if (!m.hardlink.empty()) archive_entry_set_hardlink(e, m.hardlink.c_str());
    if (m.type == AE_IFCHR) archive_entry_set_rdev(e, makedev(1, 3));
    // The header must announce exactly the bytes that follow, and only a regular file that is no
    // hard link has any.
    std::uint64_t size = m.type == AE_IFREG && m.hardlink.empty() ? (m.zeros ? m.zeros : m.content.size()) : 0;
    archive_entry_set_size(e, la_int64_t(size));
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << m.path << ": " << archive_error_string(a);
    if (m.zeros) {
      std::vector<char> block(1 << 20, 0);
      for (std::uint64_t left = m.zeros; left > 0;) {
        auto n = std::min<std::uint64_t>(left, block.size());
        archive_write_data(a, block.data(), n);
        left -= n;
      }
    } else if (size) {
      archive_write_data(a, m.content.data(), m.content.size());
    }
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Every name under `dir` with its type, mode and content or target.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // The iterator does not follow links to folders, so a link is listed once as itself and a loop
  // of links cannot trap the walk.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat describes the link and not its target, so swapping a file for a link to an equal file
    // changes the snapshot.
    lstat(it->path().c_str(), &st);
    std::ostringstream desc;
    desc << std::oct << st.st_mode << " ";
    if (S_ISLNK(st.st_mode)) {
      desc << fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      desc << in.rdbuf();
    }
    out[fs::relative(it->path(), dir).string()] = desc.str();
  }
  return out;
}

// The parts of a good bundle; a case adds or swaps one.
std::vector<Member> plain_tree() {
  // The tests replace entries by index: 2 is the program and 4 the worker script.
  return {{"./", AE_IFDIR, 0755},
          {"./bin/", AE_IFDIR, 0755},
          {"./bin/stavel-studio", AE_IFREG, 0755, "#!/bin/sh\necho new\n"},
          {"./share/", AE_IFDIR, 0755},
          {"./share/stavel-studio/runtime/worker.scm", AE_IFREG, 0644, "(new)"}};
}

std::vector<Member> with(std::vector<Member> members, const std::vector<Member>& more) {
  // Goes in right after the program, so good entries come both before and after the added ones. A
  // refusal must therefore also undo what was already unpacked.
  members.insert(members.begin() + 3, more.begin(), more.end());
  return members;
}

// Each test works below a temporary folder named after the process, so that parallel runs do not
// meet. install() builds an old install there as often as a test needs one.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("stavel-install-test-" + std::to_string(getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(base_, ec);
  }

  // An installed copy as `cmake --install` leaves it, beside a folder of the user's.
  fs::path install(const std::string& name) {
    fs::path prefix = base_ / name;
    fs::path root = prefix / "lib" / "stavel-studio";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "share" / "stavel-studio" / "runtime");
    std::ofstream(root / "bin" / "stavel-studio") << "#!/bin/sh\necho old\n";
    fs::permissions(root / "bin" / "stavel-studio", fs::perms(0755));
    std::ofstream(root / "share" / "stavel-studio" / "runtime" / "worker.scm") << "(old)";
    // The marker is an empty file. The plain bundle carries none, yet its test expects one in the
    // new install.
    std::ofstream(root / kInstallMarker);
    fs::create_directories(prefix / "outside");
    std::ofstream(prefix / "outside" / "notes.txt") << "the user's";
    return root;
  }

  fs::path base_;
};

TEST_F(InstallTest, HostileBundlesLeaveTheOldInstallWholeAndNothingOutside) {
  // Lies inside the temporary folder, so that an escape would be seen by the test and removed with
  // the rest.
  const std::string absolute = (base_ / "absolute-escaped").string();
  std::vector<Member> program_as_link = plain_tree();
  program_as_link[2] = {"./bin/stavel-studio", AE_IFLNK, 0777, "", "/bin/true"};
  std::vector<Member> program_as_inside_link = plain_tree();
  // This link stays inside the bundle and leads to an executable file, and is still refused: the
  // program itself must not be a link.
  program_as_inside_link[2] = {"./bin/stavel-studio", AE_IFLNK, 0777, "", "real"};
  program_as_inside_link.push_back({"./bin/real", AE_IFREG, 0755, "#!/bin/sh\n"});
  std::vector<Member> program_not_executable = plain_tree();
  program_not_executable[2].mode = 0644;
  // The link "here" points at its own folder, so here/.. looks like that folder as text but leads
  // to its parent once followed. The link share/up climbs three steps, to the bundle's top, to lib
  // and to the prefix, where outside lies. The two files of 600 KiB fit the 1 MiB limit one by
  // one, but together make 1228800 bytes against 1048576. The plain tree has five entries against
  // a limit of four.
  struct Case {
    const char* name;
    std::vector<Member> members;
    const char* error;  // a part of the message
    UnpackLimits limits{};
  } cases[] = {
      {"a character device", with(plain_tree(), {{"./null", AE_IFCHR, 0666}}), "is a device, a pipe or a socket"},
      {"a FIFO", with(plain_tree(), {{"./pipe", AE_IFIFO, 0644}}), "is a device, a pipe or a socket"},
      {"an absolute link", with(plain_tree(), {{"./etc", AE_IFLNK, 0777, "", "/etc"}}), "points out of"},
      {"a link up and out", with(plain_tree(), {{"./share/up", AE_IFLNK, 0777, "", "../../../outside"}}),
       "points out of"},
      {"a link out through another link",
       with(plain_tree(), {{"./here", AE_IFLNK, 0777, "", "."}, {"./out", AE_IFLNK, 0777, "", "here/.."}}),
       "points out of"},
      {"the program as a link out", program_as_link, "points out of"},
      {"the program as a link inside", program_as_inside_link, "does not contain the program bin/stavel-studio"},
      {"the program not executable", program_not_executable, "does not contain the program bin/stavel-studio"},
      {"a file through a link", with(plain_tree(), {{"./via", AE_IFLNK, 0777, "", "share"}, {"./via/x", AE_IFREG}}),
       "is not a folder"},
      {"a ../ member", with(plain_tree(), {{"./../escaped", AE_IFREG, 0644, "x"}}), "leads out of"},
      {"a ../ inside a member", with(plain_tree(), {{"./bin/../../escaped", AE_IFREG, 0644, "x"}}), "leads out of"},
      {"an absolute member", with(plain_tree(), {{absolute, AE_IFREG, 0644, "x"}}), "is an absolute path"},
      {"a hard link out", with(plain_tree(), {{"./passwd", AE_IFREG, 0644, "", "", "/etc/passwd"}}), "is a hard link"},
      {"a hard link inside", with(plain_tree(), {{"./bin/again", AE_IFREG, 0755, "", "", "./bin/stavel-studio"}}),
       "is a hard link"},
      {"a gzip bomb", with(plain_tree(), {{"./zeros", AE_IFREG, 0644, "", "", "", UnpackLimits{}.bytes + 1}}), "MB"},
      {"files that add up past the limit",
       with(plain_tree(),
            {{"./a", AE_IFREG, 0644, "", "", "", 600 << 10}, {"./b", AE_IFREG, 0644, "", "", "", 600 << 10}}),
       "would take more than 1 MB", UnpackLimits{1 << 20, 100}},
      {"too many entries", plain_tree(), "more than 4 entries", UnpackLimits{UnpackLimits{}.bytes, 4}},
      {"not an archive", {}, "not a gzip tar archive"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path root = install("case-" + std::to_string(i));
    fs::path bundle = base_ / ("bundle-" + std::to_string(i++) + ".tar.gz");
    if (c.members.empty())
      std::ofstream(bundle) << "plain text";
    else
      write_bundle(bundle, c.members);
    // Taken from the prefix, two levels above the install, so it covers the user's folder and
    // anything left in lib. The bundle lies outside it.
    auto before = snapshot(root.parent_path().parent_path());
    auto got = replace_install(root, bundle, "bin/stavel-studio", c.limits);
    ASSERT_FALSE(got);
    // A bundle refused for some other reason fails here, so each case proves the rule it is named
    // after.
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    EXPECT_EQ(snapshot(root.parent_path().parent_path()), before);
    // symlink_status does not follow links, so a dangling link left here counts as existing too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "escaped")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(absolute)));
    fs::remove(bundle);
  }
}

TEST_F(InstallTest, PlainBundlesGoInWithTheirModesMasked) {
  auto members = plain_tree();
  // A folder with mode 0 could not be entered even by an ordinary owner, so taking the bundle's
  // mode as it stands would break the install.
  members[0].mode = 0;      // the top
  members[1].mode = 0700;   // bin
  members[2].mode = 04777;  // setuid, writable by all
  members[4].mode = 0600;
  members.push_back({"./share/stavel-studio/runtime/now", AE_IFLNK, 0777, "", "worker.scm"});
  // Climbs with .. but stays inside: from bin it reaches the top and goes down into share. A
  // blanket ban on .. in link targets would refuse it.
  members.push_back({"./bin/runtime", AE_IFLNK, 0777, "", "../share/stavel-studio/runtime"});
  fs::path root = install("plain");
  write_bundle(base_ / "plain.tar.gz", members);
  auto got = replace_install(root, base_ / "plain.tar.gz", "bin/stavel-studio");
  ASSERT_TRUE(got) << got.error();
  auto mode = [](const fs::path& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    // 07777 keeps the setuid, setgid and sticky bits, so a surviving 04000 from the program's
    // 04777 would show.
    return st.st_mode & 07777;
  };
  EXPECT_EQ(mode(root), 0755u);
  EXPECT_EQ(mode(root / "bin"), 0755u);
  EXPECT_EQ(mode(root / "bin" / "stavel-studio"), 0755u);
  EXPECT_EQ(mode(root / "share" / "stavel-studio" / "runtime" / "worker.scm"), 0644u);
  EXPECT_TRUE(fs::exists(root / kInstallMarker));
  std::ifstream through(root / "bin" / "runtime" / "now");
  std::string text;
  through >> text;
  EXPECT_EQ(text, "(new)");
  // Nothing but the install is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.parent_path()), fs::directory_iterator()), 1);
}

// Gives the number of a process that has ended and been reaped, so a check for a living process
// finds none. _exit leaves the child without running the test program's exit handlers or flushing
// its copied buffers.
pid_t finished_process() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST_F(InstallTest, LeftoversOfDeadUpdatesGoAndAnOldInstallMovedAsideComesBack) {
  fs::path root = install("leftovers");
  fs::path lib = root.parent_path();
  std::string dead = std::to_string(finished_process());
  fs::create_directories(lib / (".stavel-studio.new-" + dead) / "half");
  std::ofstream(lib / (".stavel-studio.download-" + dead)) << "partial";
  // A running update's folders are its own.
  std::string running = std::to_string(getppid());
  fs::create_directories(lib / (".stavel-studio.new-" + running));
  remove_update_leftovers(root);
  EXPECT_FALSE(fs::exists(lib / (".stavel-studio.new-" + dead)));
  EXPECT_FALSE(fs::exists(lib / (".stavel-studio.download-" + dead)));
  EXPECT_TRUE(fs::exists(lib / (".stavel-studio.new-" + running)));
  EXPECT_TRUE(fs::exists(root / "bin" / "stavel-studio"));

  // Died between the two renames: the old install was moved aside and the new one not yet in.
  fs::path aside = lib / (".stavel-studio.old-" + dead);
  fs::rename(root, aside);
  // The new folder holds no program, so the only whole install is the one moved aside, and that
  // must come back.
  fs::create_directories(lib / (".stavel-studio.new-" + dead) / "bin");
  remove_update_leftovers(root);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_FALSE(fs::exists(lib / (".stavel-studio.new-" + dead)));
  std::ifstream program(root / "bin" / "stavel-studio");
  std::stringstream text;
  text << program.rdbuf();
  EXPECT_EQ(text.str(), "#!/bin/sh\necho old\n");
}

}  // namespace
