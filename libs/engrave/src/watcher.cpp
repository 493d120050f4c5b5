#include "stavel/engrave/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>
#include <thread>

#include "stavel/base/blocking.hpp"
#include "stavel/base/process.hpp"
#include "stavel/engrave/root_file.hpp"
#include "stavel/engrave/work_folder.hpp"

namespace stavel::engrave {

// What the notifier tells the watcher, in the order it happened.
struct FolderNotice {
  enum class Kind {
    Paths,   // entries of watched folders changed
    Rescan,  // notices were lost: every watched folder may have changed
    Error,   // these folders are no longer watched as registered
  };
  Kind kind = Kind::Paths;
  std::vector<std::string> paths;
};

// inotify with one non-recursive watch per folder. A thread of its own reads
// the kernel's events and hands them to the handler; it never calls back into
// the watcher directly, so dropping the notifier from any thread is safe.
class FolderNotifier {
 public:
  using Handler = std::function<void(FolderNotice)>;

  // None when the kernel refuses an inotify instance.
  static std::unique_ptr<FolderNotifier> start(Handler handler) {
    base::UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    base::UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!inotify || !wake) return nullptr;
    std::unique_ptr<FolderNotifier> notifier(
        new FolderNotifier(std::move(inotify), std::move(wake), std::move(handler)));
    try {
      notifier->thread_ = std::thread([n = notifier.get()] { n->run(); });
    } catch (const std::system_error&) {
      return nullptr;
    }
    return notifier;
  }

  ~FolderNotifier() {
    if (!thread_.joinable()) return;
    const std::uint64_t one = 1;
    const ssize_t written = write(wake_.get(), &one, sizeof one);  // cannot fail: the counter was 0
    static_cast<void>(written);
    thread_.join();
  }

  bool add(const std::string& folder) {
    std::lock_guard lock(mutex_);
    if (watches_.contains(folder)) return true;
    // Under the lock, so that the first events of the new watch find its folder.
    const int wd = inotify_add_watch(inotify_.get(), folder.c_str(), kMask);
    if (wd < 0) return false;
    watches_.emplace(folder, wd);
    folders_[wd].push_back(folder);  // a second name of the same folder shares the watch
    return true;
  }

  void remove(const std::string& folder) {
    std::lock_guard lock(mutex_);
    const auto it = watches_.find(folder);
    if (it == watches_.end()) return;
    const int wd = it->second;
    watches_.erase(it);
    const auto names = folders_.find(wd);
    if (names == folders_.end()) return;
    std::erase_if(names->second, [&](const std::string& name) { return base::same_path(name, folder); });
    if (!names->second.empty()) return;
    folders_.erase(names);
    inotify_rm_watch(inotify_.get(), wd);
  }

 private:
  // Entries of the folder itself only; reads and opens are not asked for.
  static constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                         IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

  FolderNotifier(base::UniqueFd inotify, base::UniqueFd wake, Handler handler)
      : inotify_(std::move(inotify)), wake_(std::move(wake)), handler_(std::move(handler)) {}

  void run() {
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) {
        if (fds[0].revents) return;
        continue;
      }
      const ssize_t n = read(inotify_.get(), buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return;
      for (FolderNotice& notice : translate(buffer, static_cast<std::size_t>(n))) handler_(std::move(notice));
    }
  }

  std::vector<FolderNotice> translate(const char* data, std::size_t size) {
    std::vector<FolderNotice> out;
    std::lock_guard lock(mutex_);
    for (std::size_t at = 0; at + sizeof(inotify_event) <= size;) {
      const auto* event = reinterpret_cast<const inotify_event*>(data + at);
      at += sizeof(inotify_event) + event->len;
      if (event->mask & IN_Q_OVERFLOW) {
        out.push_back({FolderNotice::Kind::Rescan, {}});
        continue;
      }
      const auto names = folders_.find(event->wd);
      if (names == folders_.end()) continue;  // a watch already removed
      if (event->mask & (IN_MOVE_SELF | IN_IGNORED)) {
        // The folder moved away, was deleted or unmounted: the files under its
        // old path may have gone or come back, and its watch no longer serves.
        out.push_back({FolderNotice::Kind::Rescan, {}});
        out.push_back({FolderNotice::Kind::Error, names->second});
        if (event->mask & IN_IGNORED) {
          for (const std::string& folder : names->second) {
            const auto it = watches_.find(folder);
            if (it != watches_.end() && it->second == event->wd) watches_.erase(it);
          }
          folders_.erase(names);
        }
        continue;
      }
      if (event->len == 0) continue;  // about the folder itself
      const std::string name(event->name, strnlen(event->name, event->len));
      if (out.empty() || out.back().kind != FolderNotice::Kind::Paths) out.push_back({});
      for (const std::string& folder : names->second) out.back().paths.push_back(base::join_path(folder, name));
    }
    return out;
  }

  base::UniqueFd inotify_;
  base::UniqueFd wake_;
  const Handler handler_;
  std::mutex mutex_;  // guards the two maps
  std::unordered_map<int, std::vector<std::string>> folders_;
  std::unordered_map<std::string, int, base::PathHash, base::PathEqual> watches_;
  std::thread thread_;
};

namespace {

// Every stored path: canonical when it can be resolved, else absolute.
Task<std::string> tracked_path(std::string path) {
  co_return co_await base::on_blocking([&path] { return canonical_or_absolute(path); });
}

// None when the file is gone, unreadable or not UTF-8.
Task<std::optional<std::string>> read_text(std::string path) {
  co_return co_await base::on_blocking([&path]() -> std::optional<std::string> {
    auto text = read_source_text(path);
    if (!text) return std::nullopt;
    return std::move(*text);
  });
}

}  // namespace

FileWatcher::FileWatcher(asio::any_io_executor executor, FileChangeHandler on_change, WatcherTiming timing)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      timer_(timing.timer ? std::move(timing.timer) : steady_delay_timer(strand_)),
      on_change_(std::move(on_change)),
      compared_(std::move(timing.compared)) {}

FileWatcher::~FileWatcher() = default;

std::shared_ptr<FileWatcher> FileWatcher::create(asio::any_io_executor executor, FileChangeHandler on_change,
                                                 WatcherTiming timing) {
  std::shared_ptr<FileWatcher> watcher(new FileWatcher(std::move(executor), std::move(on_change), std::move(timing)));
  // The notifier only queues; the watcher handles its notices one by one on
  // the strand, and not at all once it is gone.
  watcher->notifier_ =
      FolderNotifier::start([weak = std::weak_ptr(watcher), strand = watcher->strand_](FolderNotice notice) {
        asio::post(strand, [weak, notice = std::move(notice)]() mutable {
          if (auto self = weak.lock()) self->handle_notice(std::move(notice));
        });
      });
  return watcher;
}

Task<void> FileWatcher::track_open_file(std::string path, std::string text) {
  const std::string tracked = co_await tracked_path(path);
  {
    std::lock_guard lock(state_mutex_);
    state_.open.insert_or_assign(tracked, std::move(path));
    state_.texts.insert_or_assign(tracked, std::move(text));
  }
  sync_watched_paths();
}

Task<void> FileWatcher::ignore_own_write(std::string path, std::string text) {
  const std::string tracked = co_await tracked_path(std::move(path));
  std::lock_guard lock(state_mutex_);
  const auto it = state_.texts.find(tracked);
  if (it != state_.texts.end()) it->second = std::move(text);
}

Task<void> FileWatcher::watch_score(std::string root) {
  IncludeInputs inputs;
  ScoreDependencies deps = co_await score_dependencies(root, std::move(inputs));
  base::PathSet score = std::move(deps.files);
  for (std::string& path : deps.missing) score.insert(std::move(path));

  std::vector<std::string> unknown;
  {
    std::lock_guard lock(state_mutex_);
    for (const std::string& path : score)
      if (!state_.texts.contains(path)) unknown.push_back(path);
  }
  std::vector<std::optional<std::string>> texts;
  for (const std::string& path : unknown) texts.push_back(co_await read_text(path));
  {
    // The new texts and the new score go in together, so that a synchronisation
    // in between cannot drop the texts as untracked.
    std::lock_guard lock(state_mutex_);
    if (state_.closed) co_return;
    for (std::size_t i = 0; i < unknown.size(); ++i) state_.texts.try_emplace(unknown[i], std::move(texts[i]));
    state_.root = base::absolutize(root);
    state_.score = std::move(score);
  }
  sync_watched_paths();
}

std::optional<std::string> FileWatcher::root() const {
  std::lock_guard lock(state_mutex_);
  return state_.root;
}

void FileWatcher::close() {
  {
    std::lock_guard lock(state_mutex_);
    state_.closed = true;
    ++state_.debounce;
    state_.pending.clear();
    state_.watched.clear();
  }
  std::unique_ptr<FolderNotifier> notifier;
  {
    std::lock_guard lock(notifier_mutex_);
    notifier = std::move(notifier_);
  }
  notifier.reset();  // joins its thread; no notice is queued after this
  asio::post(strand_, [self = shared_from_this()] {
    if (self->cancel_quiet_) std::exchange(self->cancel_quiet_, nullptr)();
  });
  // A comparison past its last look at `closed` may be calling the handler:
  // wait for it, so that nothing is reported once close returns.
  std::unique_lock wait(calling_);
}

void FileWatcher::sync_watched_paths() {
  std::lock_guard state_lock(state_mutex_);
  if (state_.closed) return;
  std::erase_if(state_.texts, [this](const auto& entry) {
    return !state_.open.contains(entry.first) && !state_.score.contains(entry.first);
  });
  base::PathSet wanted;
  for (const auto& entry : state_.texts) wanted.insert(base::parent_or_root(entry.first));

  std::lock_guard notifier_lock(notifier_mutex_);
  if (!notifier_) return;
  std::erase_if(state_.watched, [&](const std::string& folder) {
    if (wanted.contains(folder)) return false;
    notifier_->remove(folder);
    return true;
  });
  // A folder that cannot be registered (it does not exist yet) is tried again
  // at the next synchronisation.
  for (const std::string& folder : wanted)
    if (!state_.watched.contains(folder) && notifier_->add(folder)) state_.watched.insert(folder);
}

// On the strand.
void FileWatcher::handle_notice(FolderNotice notice) {
  switch (notice.kind) {
    case FolderNotice::Kind::Paths:
      for (const std::string& path : notice.paths) on_file_event(base::parent_or_root(path), path);
      break;
    case FolderNotice::Kind::Rescan: {
      std::vector<std::string> folders;
      {
        std::lock_guard lock(state_mutex_);
        folders.assign(state_.watched.begin(), state_.watched.end());
      }
      for (const std::string& folder : folders) on_file_event(folder, std::nullopt);
      break;
    }
    case FolderNotice::Kind::Error: {
      // Forgotten, so that the next synchronisation registers them afresh.
      std::lock_guard state_lock(state_mutex_);
      std::lock_guard notifier_lock(notifier_mutex_);
      for (const std::string& folder : notice.paths)
        if (state_.watched.erase(folder) && notifier_) notifier_->remove(folder);
      break;
    }
  }
}

// On the strand.
void FileWatcher::on_file_event(const std::string& folder, const std::optional<std::string>& file) {
  std::uint64_t generation;
  {
    std::lock_guard lock(state_mutex_);
    if (state_.closed) return;
    std::vector<std::string> candidates;
    if (file) {
      const auto it = state_.texts.find(*file);
      if (it != state_.texts.end()) candidates.push_back(it->first);
    } else {
      for (const auto& entry : state_.texts)
        if (base::same_path(base::parent_or_root(entry.first), folder)) candidates.push_back(entry.first);
    }
    if (candidates.empty()) return;  // the quiet period goes on undisturbed
    for (std::string& path : candidates)
      if (std::none_of(state_.pending.begin(), state_.pending.end(),
                       [&](const std::string& p) { return base::same_path(p, path); }))
        state_.pending.push_back(std::move(path));
    generation = ++state_.debounce;
  }
  restart_quiet_period(generation);
}

// On the strand, the only place the timer is used apart from close's cancel.
void FileWatcher::restart_quiet_period(std::uint64_t generation) {
  if (cancel_quiet_) cancel_quiet_();  // the earlier quiet period ends unheard
  cancel_quiet_ = timer_(kQuietPeriod, [weak = weak_from_this(), generation] {
    auto self = weak.lock();
    if (!self) return;
    {
      // A wait that had already ended when it was restarted still comes here.
      std::lock_guard lock(self->state_mutex_);
      if (self->state_.closed || self->state_.debounce != generation) return;
    }
    // A task of its own, so that a later restart cannot cut a comparison short.
    auto executor = self->executor_;
    asio::co_spawn(executor, process_changes(std::move(self)), asio::detached);
  });
}

Task<void> FileWatcher::process_changes(std::shared_ptr<FileWatcher> self) {
  State& state = self->state_;
  std::vector<std::string> paths;
  {
    std::lock_guard lock(self->state_mutex_);
    paths.swap(state.pending);
  }
  // Told at every end, reported or not, after the handler's call.
  struct Compared {
    const FileWatcher& watcher;
    const std::vector<std::string>& paths;
    ~Compared() {
      if (watcher.compared_) watcher.compared_(paths);
    }
  } compared{*self, paths};
  std::vector<FileChange> changes;
  bool affects_score = false;
  for (const std::string& path : paths) {
    {
      std::lock_guard lock(self->state_mutex_);
      if (!state.texts.contains(path)) continue;
    }
    std::optional<std::string> text = co_await read_text(path);
    std::lock_guard lock(self->state_mutex_);
    if (state.closed) co_return;
    const auto it = state.texts.find(path);
    if (it == state.texts.end() || it->second == text) continue;  // untracked meanwhile, or unchanged
    const bool exists = text.has_value();
    it->second = std::move(text);
    const auto opened = state.open.find(path);
    changes.push_back({opened != state.open.end() ? opened->second : path, exists});
    affects_score = affects_score || state.score.contains(path);
  }
  if (changes.empty()) co_return;
  std::shared_lock calling(self->calling_);
  {
    std::lock_guard lock(self->state_mutex_);
    if (state.closed) co_return;
  }
  self->on_change_(std::move(changes), affects_score);
}

}  // namespace stavel::engrave
