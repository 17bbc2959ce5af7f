// A session's open chunk files, keyed by fh, role marker and osd id. Owned by
// its Session; any worker thread may call. Lookups take the read lock,
// insertion and removal the write lock; a file's descriptors are closed only
// under the write lock and only when no request holds a reference, so a
// concurrent RefFile either finds the file open or does not find it.
// Lock order: this store's lock before a file's own lock.
#pragma once

#include <cstdint>
#include <list>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "storage/chunk/atomic_object_referencer.h"
#include "storage/chunk/session_file_codec.h"
#include "storage/chunk/session_local_file.h"

class SessionLocalFileStore {
 public:
  explicit SessionLocalFileStore(const SessionEnv& env) : env_(env) {}
  // Destroys the remaining entries without closing descriptors.
  ~SessionLocalFileStore() { DeleteAllFiles(); }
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
  void PrintFileMap(int& budget);

  // Session file (the caller holds the session store's write lock and no
  // request runs).
  void EncodeForOSD(SessionEncoder& enc, uint16_t osd_id);
  void DecodeForOSD(SessionDecoder& dec, uint16_t osd_id);
  // Moves every entry of `other` here; duplicates of a key here are dropped.
  void MergeFiles(SessionLocalFileStore* other);

  // Reference count of a key, -1 when absent (tests, debug commands).
  int64_t GetRefCount(const std::string& key);

 private:
  using Holder = AtomicObjectReferencer<SessionLocalFile*>;

  const SessionEnv& env_;
  std::unordered_map<std::string, Holder*> files_;
  std::shared_mutex lock_;
};
