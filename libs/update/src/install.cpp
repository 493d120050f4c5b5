#include "stavel/update/install.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace stavel::update {
namespace fs = std::filesystem;
namespace {

const char* kHowInstead =
    " Install the new version the way this one was installed: with your package manager, or with "
    "`cmake --install` into a folder you can write to.";

fs::path sibling(const fs::path& root, const std::string& what) {
  return root.parent_path() / ("." + root.filename().string() + "." + what + "-" + std::to_string(getpid()));
}

Result<Unit> run_tar(const fs::path& archive, const fs::path& into) {
  std::vector<std::string> args = {"tar",
                                   "-xzf",
                                   archive.string(),
                                   "-C",
                                   into.string(),
                                   "--no-same-owner",
                                   "--no-same-permissions",
                                   "--delay-directory-restore"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "tar", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail("The update could not be unpacked: tar could not be started.");
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("The update could not be unpacked: the download is not a valid archive.");
  return Unit{};
}

}  // namespace

Result<Unit> check_replaceable(const fs::path& root) {
  std::error_code ec;
  std::string where = root.string();
  if (!fs::exists(root / kInstallMarker, ec))
    return fail("This copy of Stavel Studio in " + where +
                " was not installed by its installer, so it cannot replace itself." + kHowInstead);
  auto text = root.lexically_normal().string();
  if (text.starts_with("/usr/") && !text.starts_with("/usr/local/"))
    return fail("This copy of Stavel Studio in " + where + " belongs to the system's package manager." + kHowInstead);
  if (access(root.c_str(), W_OK) != 0 || access(root.parent_path().c_str(), W_OK) != 0)
    return fail("This copy of Stavel Studio in " + where + " is in a folder you may not change." + kHowInstead);
  return Unit{};
}

// Leftovers of an update that was stopped midway; the install itself is whole.
void remove_update_leftovers(const fs::path& root) {
  std::error_code ec;
  std::string prefix = "." + root.filename().string() + ".";
  for (const auto& entry : fs::directory_iterator(root.parent_path(), ec))
    if (entry.path().filename().string().starts_with(prefix)) fs::remove_all(entry.path(), ec);
}

fs::path download_path(const fs::path& root) { return sibling(root, "download"); }

Result<Unit> replace_install(const fs::path& root, const fs::path& archive, const std::string& executable) {
  if (auto ok = check_replaceable(root); !ok) return ok;
  fs::path fresh = sibling(root, "new");
  std::error_code ec;
  fs::remove_all(fresh, ec);
  if (!fs::create_directory(fresh, ec)) return fail("The update could not be unpacked: " + ec.message() + ".");
  auto cleanup = [&] { fs::remove_all(fresh, ec); };
  if (auto ok = run_tar(archive, fresh); !ok) {
    cleanup();
    return ok;
  }
  struct stat st {};
  if (stat((fresh / executable).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR)) {
    cleanup();
    return fail("The update does not contain the program " + executable + ".");
  }
  // The new folder must be recognised as ours by the next update too.
  if (!fs::exists(fresh / kInstallMarker, ec)) {
    FILE* f = fopen((fresh / kInstallMarker).c_str(), "w");
    if (f) fclose(f);
  }
  // One atomic exchange: at every moment `root` is a whole install.
  if (renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, root.c_str(), RENAME_EXCHANGE) == 0) {
    fs::remove_all(fresh, ec);  // now the old install
    return Unit{};
  }
  // File systems without the exchange: two renames, the first undone on failure.
  fs::path old = sibling(root, "old");
  if (rename(root.c_str(), old.c_str()) != 0) {
    std::string why = std::strerror(errno);
    cleanup();
    return fail("The update could not be put in place: " + why + ".");
  }
  if (rename(fresh.c_str(), root.c_str()) != 0) {
    std::string why = std::strerror(errno);
    rename(old.c_str(), root.c_str());
    cleanup();
    return fail("The update could not be put in place: " + why + ".");
  }
  fs::remove_all(old, ec);
  return Unit{};
}

}  // namespace stavel::update
