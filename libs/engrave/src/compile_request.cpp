/*
 * Carries the cancelling of one compile job and builds its errors and run records. A CompileToken
 * keeps its flag, its waiters, its hook and its work folder under separate mutexes. cancel() sets
 * the flag once and then interrupts, which wakes the waiters and runs the hook; give_way() does so
 * only when the hook's judge agrees.
 */
#include "stavel/engrave/compile_request.hpp"

namespace stavel::engrave {

// The source is left without a token, so only one of the two erases the waiter. The token must
// outlive its subscriptions.
CompileToken::Subscription::Subscription(Subscription&& other) noexcept
    : token_(std::exchange(other.token_, nullptr)), it_(other.it_) {}

CompileToken::Subscription& CompileToken::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    this->~Subscription();
    token_ = std::exchange(other.token_, nullptr);
    it_ = other.it_;
  }
  return *this;
}

// Takes the lock that interrupt() holds while it calls the wakes: once this returns, the wake is
// neither running nor still to come.
CompileToken::Subscription::~Subscription() {
  if (!token_) return;
  std::lock_guard lock(token_->waiters_mutex_);
  token_->waiters_.erase(it_);
  token_ = nullptr;
}

void CompileToken::cancel() {
  {
    std::unique_lock lock(flag_mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    ++changes_;
  }
  // Called with the flag's lock released: on_cancel() takes the waiter lock first and the flag's
  // second, and holding them here in the other order could deadlock.
  interrupt();
}

// Ends what is running without setting the flag, so is_cancelled() stays false. The compiler's
// write limit relies on this to tell its own stop from a cancel.
void CompileToken::interrupt() {
  {
    std::lock_guard lock(waiters_mutex_);
    for (auto& wake : waiters_) wake();
  }
  std::function<void()> hook = take_cancel_hook();
  if (hook) hook();
}

bool CompileToken::is_cancelled() const {
  std::shared_lock lock(flag_mutex_);
  return cancelled_;
}

std::optional<std::string> CompileToken::work_folder() const {
  std::lock_guard lock(folder_mutex_);
  return work_folder_;
}

void CompileToken::set_work_folder(std::string folder) {
  std::lock_guard lock(folder_mutex_);
  work_folder_ = std::move(folder);
}

CompileToken::Subscription CompileToken::on_cancel(std::function<void()> wake) {
  Subscription sub;
  std::lock_guard lock(waiters_mutex_);
  // Checked under the waiter lock: a cancel either sees this waiter or has
  // already set the flag.
  if (is_cancelled()) {
    wake();
    return sub;
  }
  sub.token_ = this;
  sub.it_ = waiters_.insert(waiters_.end(), std::move(wake));
  return sub;
}

void CompileToken::set_cancel_hook(std::function<void()> hook, std::function<bool()> worth_cancelling) {
  std::lock_guard lock(hook_mutex_);
  hook_ = std::move(hook);
  worth_cancelling_ = std::move(worth_cancelling);
}

// Empties the slot, so a hook runs at most once. Dropping the judge too makes give_way() return
// false from here on.
std::function<void()> CompileToken::take_cancel_hook() {
  std::lock_guard lock(hook_mutex_);
  worth_cancelling_ = nullptr;
  return std::exchange(hook_, nullptr);
}

bool CompileToken::give_way() {
  std::function<bool()> judge;
  {
    std::lock_guard lock(hook_mutex_);
    judge = worth_cancelling_;
  }
  // Judged unlocked: the judge takes locks of its own.
  if (!judge || !judge()) return false;
  cancel();
  return true;
}

CompileError CompileError::unusable(std::string message) {
  CompileError e;
  e.kind = Kind::LilypondUnusable;
  e.message = std::move(message);
  return e;
}

// Members are initialised in the order of their declaration: message must come before io, as it
// copies the text that the move then takes.
CompileError::CompileError(base::IoError error) : kind(Kind::Io), message(error.text), io(std::move(error)) {}

CompileError CompileError::refused(std::string message) {
  CompileError e;
  e.kind = Kind::SnapshotRefused;
  e.message = std::move(message);
  return e;
}

RunRecord finish_run_record(RunRecord record, const std::string& root, Instant start) {
  record.root_file = root;
  const auto now = std::chrono::steady_clock::now();
  // The guard keeps a negative difference from turning into a huge unsigned number.
  record.duration_ms =
      now < start ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
  return record;
}

RunRecord empty_run_record(const std::string& root, Instant start) {
  RunRecord record;
  record.cancelled = true;
  return finish_run_record(std::move(record), root, start);
}

RunRecord run_record_with_output(RunRecord record, std::optional<std::int32_t> exit_status, std::string stdout_text,
                                 std::string log) {
  record.exit_status = exit_status;
  record.stdout_text = std::move(stdout_text);
  record.log = std::move(log);
  return record;
}

RunRecord run_record_with_work_folder(RunRecord record, const CompileToken& token) {
  record.work_folder = token.work_folder();
  return record;
}

}  // namespace stavel::engrave
