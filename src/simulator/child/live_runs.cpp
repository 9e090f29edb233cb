/*
 * Keeps one process-wide registry of live simulator children and run folders behind a single
 * mutex, so quitting, starting and cancelling never interleave. start_child and cancel_run each
 * check and change state under that lock: a start sees the quit flag or the cancel mark, and a
 * cancel sees the recorded child. forget_child drops a pid and wakes end_simulations_for_exit,
 * which kills each group, waits for the set to empty, then removes the folders.
 */
#include "simulator/child/live_runs.hpp"

#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_set>

namespace sorvane {
namespace {

// quitting is only ever set, never cleared; once true, start_child and add_folder refuse.
struct Registry {
  std::mutex mutex;
  std::condition_variable reaped;
  bool quitting = false;
  std::unordered_set<int> children;
  std::set<std::filesystem::path> folders;
};

Registry& registry() {
  static Registry instance;
  return instance;
}

}  // namespace

void end_simulations_for_exit(std::chrono::milliseconds limit) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.quitting = true;
  // Each child leads its own group, so whatever it started ends with it.
  for (int pid : r.children) ::kill(-pid, SIGKILL);
  // Returns when the set empties or the limit passes, whichever comes first.
  r.reaped.wait_for(lock, limit, [&] { return r.children.empty(); });
  // Copied so that removing folders runs unlocked, letting forget_child and remove_folder proceed
  // meanwhile.
  const auto folders = r.folders;
  lock.unlock();
  for (const auto& folder : folders) {
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
  }
}

namespace live_runs {

Result<int, std::error_code> start_child(const std::function<Result<int, std::error_code>()>& start,
                                         const PidCell* cell) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const bool cancelled = cell && (cell->load() & kRunCancelled) != 0;
  if (r.quitting || cancelled) return Failure{std::make_error_code(std::errc::operation_canceled)};
  auto pid = start();
  if (pid) r.children.insert(*pid);
  return pid;
}

std::uint32_t cancel_run(PidCell& cell, const std::function<void(std::uint32_t)>& f) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // fetch_or sets the mark even when no child is live yet, so a later start_child for this cell
  // fails with ECANCELED.
  const std::uint32_t pid = child_pid(cell.fetch_or(kRunCancelled));
  if (pid == 0 || r.children.count(static_cast<int>(pid)) == 0) return 0;
  f(pid);
  return pid;
}

void forget_child(int pid) {
  auto& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.children.erase(pid);
  }
  r.reaped.notify_all();
}

bool with_child(int pid, const std::function<void()>& f) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.children.count(pid) == 0) return false;
  f();
  return true;
}

bool add_folder(const std::filesystem::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  if (r.quitting) return false;
  r.folders.insert(folder);
  return true;
}

void remove_folder(const std::filesystem::path& folder) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.folders.erase(folder);
}

}  // namespace live_runs
}  // namespace sorvane
