// One client session: the client's numeric node id and its open chunk files.
// Owned by the SessionStore entry; requests use it between RefSession and
// UnrefSession.
#pragma once

#include <cstdint>
#include <list>
#include <optional>

#include "storage/chunk/session_local_file_store.h"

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

  // The place in the store's reclaim list, empty while the session is not
  // listed (the store's reclaim lock guards it).
  std::optional<std::list<Session*>::iterator> reclaim_pos;
};
