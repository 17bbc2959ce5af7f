#include "storage/chunk/synced_storage_paths.h"

#include <fmt/format.h>

std::string SyncedStoragePaths::MakeKey(const std::string& path, uint16_t osd_id) {
  return fmt::format("{}@{:X}", path, osd_id);
}

int64_t SyncedStoragePaths::lockPath(const std::string& path, uint16_t osd_id, bool count) {
  std::string key = MakeKey(path, osd_id);
  std::unique_lock<std::mutex> g(mutex_);
  cond_.wait(g, [&] { return locked_paths_.count(key) == 0; });
  locked_paths_.insert(std::move(key));
  if (count) lock_counter_.fetch_add(1);
  return lock_counter_.load();
}

void SyncedStoragePaths::unlockPath(const std::string& path, uint16_t osd_id) {
  std::string key = MakeKey(path, osd_id);
  std::lock_guard<std::mutex> g(mutex_);
  locked_paths_.erase(key);
  cond_.notify_all();
}

void SyncedStoragePaths::RestartSequence(int64_t value) {
  std::lock_guard<std::mutex> g(mutex_);
  if (value > lock_counter_.load()) lock_counter_.store(value);
}
