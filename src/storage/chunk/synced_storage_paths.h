// Path locks, one per (chunk path, osd id), serialising the stat-and-attribute
// work on one chunk file. Owned once by the application object; any thread may
// call. lockPath's counted value is the storage version that attribute answers
// carry: each counted lock returns a value no other lock returned.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

class SyncedStoragePaths {
 public:
  SyncedStoragePaths() = default;
  // The counter starts at `start`: a restarted daemon starts it from the
  // clock, above every version it handed out before.
  explicit SyncedStoragePaths(int64_t start) : lock_counter_(start) {}
  SyncedStoragePaths(const SyncedStoragePaths&) = delete;
  SyncedStoragePaths& operator=(const SyncedStoragePaths&) = delete;

  // Waits until (path, osd) is free, holds it, and returns the lock counter,
  // first incremented when `count` is set.
  int64_t lockPath(const std::string& path, uint16_t osd_id, bool count);
  // Releases (path, osd) and wakes every waiter; an unheld key is ignored.
  void unlockPath(const std::string& path, uint16_t osd_id);
  // Starts the counter again at `value` (a promoted slave: its versions
  // must pass those its master handed out), never below where it is.
  void RestartSequence(int64_t value);
  int64_t counter() const { return lock_counter_.load(); }

  // "<path>@<osd id in upper-case hex>".
  static std::string MakeKey(const std::string& path, uint16_t osd_id);

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::atomic<int64_t> lock_counter_{0};
  std::set<std::string> locked_paths_;
};
