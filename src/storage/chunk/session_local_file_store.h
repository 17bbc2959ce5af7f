// A session's open chunk files, keyed by fh, role marker and osd id. Owned by
// its Session; any worker thread may call. Lookups take the read lock,
// insertion and removal the write lock; a file's descriptors are closed only
// under the write lock and only when no request holds a reference, so a
// concurrent RefFile either finds the file open or does not find it.
// Lock order: the registry of all stores, this store's lock, its idle lock,
// a file's own lock.
//
// Files left open without a reference are idle. Until the client closes them
// they would hold their descriptors for the session's life, so a store keeps
// at most kIdlePerSession of them open and all stores together at most a
// share of RLIMIT_NOFILE: past either bound the least recently used idle file
// loses its descriptors (the entry and its state stay; past the overall one,
// files down to a fifteen-sixteenths mark, so that one walk over all stores
// serves many closes), and the next request on it opens them again as a new
// file's are opened.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "storage/chunk/atomic_object_referencer.h"
#include "storage/chunk/session_file_codec.h"
#include "storage/chunk/session_local_file.h"

class SessionLocalFileStore {
 public:
  static constexpr size_t kIdlePerSession = 1024;

  explicit SessionLocalFileStore(const SessionEnv& env);
  // Destroys the remaining entries without closing descriptors.
  ~SessionLocalFileStore();
  SessionLocalFileStore(const SessionLocalFileStore&) = delete;
  SessionLocalFileStore& operator=(const SessionLocalFileStore&) = delete;

  static std::string GenMapKey(const std::string& fh, uint16_t osd_id, uint32_t type);
  // The osd id after the only "@" of a key; 0 when the key has not exactly
  // two non-empty pieces around "@".
  static uint16_t ParseOsdIDFromKey(const std::string& key);

  SessionLocalFile* RefFile(const std::string& fh, uint16_t osd_id, uint32_t type);
  // Takes ownership of `file`; when its key is stored already, `file` is
  // destroyed and the stored one used. Returns the stored file, referenced.
  SessionLocalFile* AddAndRefFile(SessionLocalFile* file);
  // Drops a reference; at zero the file is closed and removed when `close`
  // is set or a remover marked it close-pending, else it stays open.
  void UnrefFile(SessionLocalFile* file, bool close);
  // True and *out the file (caller closes and destroys it) when it was
  // unreferenced, or true and null when absent; false (close-pending set)
  // while referenced.
  bool RemoveFile(const std::string& fh, uint16_t osd_id, uint32_t type, SessionLocalFile** out);
  // Closes every unreferenced file of the osd and role; referenced ones are
  // marked close-pending and closed by their last release.
  void RemoveMatchedFiles(uint16_t osd_id, uint32_t type);
  // Empties the store of every unreferenced file into `files` (the caller
  // closes and destroys them). A file still referenced is never handed out:
  // it stays, close-pending, and its key goes to `busy_keys`.
  void RemoveAllFiles(std::list<SessionLocalFile*>* files, std::list<std::string>* busy_keys);
  // Destroys every file without closing anything and without locking; only
  // for a store being discarded while decoding.
  void DeleteAllFiles();
  size_t GetSize();
  // Whether any file is referenced (under the read lock).
  bool AnyReferenced();
  // Files with write state (SessionLocalFile::write_state) as seen at their
  // releases: a hint without a lock, exact once no request holds a file.
  size_t WriteStateCount() const { return write_files_.load(); }
  // Whether every file is idle, only read through and not due to close or
  // suspected of a crash, so that the session keeps nothing a client relies
  // on (under the read lock; true for an empty store).
  bool OnlyIdleReaders();
  void PrintFileMap(int& budget);

  // Session file (the caller holds the session store's write lock and no
  // request runs).
  void EncodeForOSD(SessionEncoder& enc, uint16_t osd_id);
  void DecodeForOSD(SessionDecoder& dec, uint16_t osd_id);
  // Moves every entry of `other` here; duplicates of a key here are dropped.
  void MergeFiles(SessionLocalFileStore* other);

  // Reference count of a key, -1 when absent (tests, debug commands).
  int64_t GetRefCount(const std::string& key);

  // The bounds of idle open files: per store, and over all stores (by
  // default half the soft RLIMIT_NOFILE read at the first use). Tests lower
  // them; 0 restores the default.
  static void SetIdleBounds(size_t per_store, size_t overall);
  // Idle files listed in this store, and in all stores.
  size_t IdleCount();
  static size_t IdleCountOverall();

 private:
  using Holder = AtomicObjectReferencer<SessionLocalFile*>;

  // Lists `file` as the most recently used idle one; returns the store's
  // idle count.
  size_t MarkIdle(SessionLocalFile* file);
  // Takes `file` off the idle list.
  void ForgetIdle(SessionLocalFile* file);
  // Counts the file's write state once it has any.
  void CountWriteState(SessionLocalFile* file);
  // Every path that drops an entry: off the idle list and out of the count.
  void Dropped(SessionLocalFile* file);
  // With the write lock held: closes the descriptors of the least recently
  // used idle file; false when none is left to close.
  bool CloseOldestIdle();
  uint64_t OldestIdleStamp();
  // Closes idle files of all stores, oldest first, down to the overall bound.
  static void EnforceOverallBound();

  const SessionEnv& env_;
  // Looked up by a key built on the stack, so a request that finds its file
  // allocates nothing: the hash and equality take a string_view.
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>{}(k); }
  };
  using KeyBuf = fmt::memory_buffer;
  static std::string_view FormatMapKey(KeyBuf& buf, const std::string& fh, uint16_t osd_id, uint32_t type);

  std::unordered_map<std::string, Holder*, KeyHash, std::equal_to<>> files_;
  std::shared_mutex lock_;
  std::mutex idle_lock_;
  std::list<SessionLocalFile*> idle_;
  std::atomic<size_t> write_files_{0};
};
