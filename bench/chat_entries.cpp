// A turn that adds 569 entries of 2 KB, one every 44 ms (what a busy agent
// gave in 25 s), saved as every entry was before (the whole file each time)
// and as a turn saves them now (at most once a second, then at the turn's
// end). Prints the writes and the bytes written; the clock is simulated, the
// writes are real.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "stavel/agents/chats.hpp"

namespace {

using namespace stavel;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 569;
constexpr auto kApart = std::chrono::milliseconds(44);

struct Written {
  int writes = 0;
  std::uintmax_t bytes = 0;
  double seconds = 0;
};

// The file is replaced whole by each write: a new inode is a new write.
void count(const std::string& path, ino_t& last, Written& w) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || st.st_ino == last) return;
  last = st.st_ino;
  ++w.writes;
  w.bytes += static_cast<std::uintmax_t>(st.st_size);
}

Written run(const std::string& path, bool paced) {
  std::filesystem::remove(path);
  Clock::time_point now = Clock::now();
  agents::ChatStore store(path, [&] { return now; });
  store.with([](std::vector<agents::Chat>& chats) {
    agents::Chat chat;
    chat.id = agents::new_uuid();
    chat.folder = "/home/user/scores";
    chat.title = "A long turn";
    chats.push_back(std::move(chat));
  });
  store.save();
  Written w;
  ino_t last = 0;
  const auto started = Clock::now();
  for (int i = 0; i < kEntries; ++i) {
    now += kApart;
    store.with([&](std::vector<agents::Chat>& chats) {
      chats[0].entries.push_back(agents::ChatEntry{agents::ChatRole::Tool, std::string(2048, 'a' + i % 26), {}});
    });
    if (paced)
      (void)store.save_soon();  // the flush it may ask for is the turn's end below, or a later entry
    else
      store.save();
    count(path, last, w);
  }
  if (paced) store.flush();
  count(path, last, w);
  w.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  return w;
}

}  // namespace

int main() {
  std::string folder = (std::filesystem::temp_directory_path() / "stavel-bench-XXXXXX").string();
  if (!mkdtemp(folder.data())) {
    std::perror("chat_entries: cannot create its folder");
    return 1;
  }
  const std::string path = folder + "/chats.json";
  const Written every = run(path, false);
  const Written paced = run(path, true);
  std::printf("%d entries of 2 KB, one every %lld ms:\n", kEntries, static_cast<long long>(kApart.count()));
  std::printf("  written at every entry: %4d writes, %7.1f MB, %.2f s\n", every.writes, every.bytes / 1e6,
              every.seconds);
  std::printf("  at most once a second:  %4d writes, %7.1f MB, %.2f s\n", paced.writes, paced.bytes / 1e6,
              paced.seconds);
  std::filesystem::remove_all(folder);
  return 0;
}
