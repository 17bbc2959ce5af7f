// One client session: the client's numeric node id and its open chunk files.
// Owned by the SessionStore entry; requests use it between RefSession and
// UnrefSession.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <optional>

#include "storage/chunk/session_local_file_store.h"

struct SessionSenderSlot;  // the store's account of one sender's sessions

class Session {
 public:
  Session(const SessionEnv& env, uint32_t session_id) : session_id(session_id), files(env) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Fields 2 to 4 of a session-file session record.
  void EncodeForOSD(SessionEncoder& enc, uint16_t osd_id);
  void DecodeForOSD(SessionDecoder& dec, uint16_t osd_id);
  void MergeSessionLocalFiles(Session* other) { files.MergeFiles(&other->files); }

  uint32_t session_id;
  SessionLocalFileStore files;

  // The store's bookkeeping. `sender`: the account of the address whose
  // request made the session, null when none is charged (set at creation
  // under the store's write lock). `reclaim_pos` and `sender_pos`: the
  // places in the store's reclaim list and in the sender's, empty while not
  // listed (the reclaim lock guards them). `listed` mirrors reclaim_pos for
  // a release under the read lock, and `used_again` tells the reclaimer the
  // session was released again since it was listed.
  SessionSenderSlot* sender = nullptr;
  std::optional<std::list<Session*>::iterator> reclaim_pos;
  std::list<Session*>::iterator sender_pos;
  std::atomic<bool> listed{false};
  std::atomic<bool> used_again{false};
};
