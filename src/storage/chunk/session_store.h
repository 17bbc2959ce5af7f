// The client sessions of the daemon, keyed by the client's numeric node id.
// One per process, owned by the application object. Any worker thread
// references a session for the whole run of a chunk request (RefSession ...
// UnrefSession); the store lock is released before those calls return.
// Manager synchronisation removes the sessions of departed clients. Saving
// and loading the per-osd session files hold the write lock throughout and
// run only while no request is served (before start, after join).
//
// Any peer may name a new session id per request, so the table is bounded,
// and so is each sender's part of it: the sessions that the requests of one
// address made may fill at most a share of the table (a quarter unless the
// store is told otherwise), so that one client cannot lock the others out.
// Requests of storage servers and of this daemon are charged to no sender.
// A session that no request references (so none holds a lock under it) and
// whose files, if any, are idle and were only read through carries nothing
// a client relies on: it is listed as reclaimable, and a full table, or a
// sender at its share, gives up the least recently used of them (the
// table's, or the sender's own; its descriptors closed) before it refuses a
// new session. A later request of a reclaimed session starts it anew.
// Lock order: the store's lock, the reclaim lock, a session's file store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/ip_addr.h"
#include "common/log_rate_limit.h"
#include "storage/chunk/atomic_object_referencer.h"
#include "storage/chunk/session.h"

// One sender's sessions: how many it made (under the store's write lock) and
// those of them listed as reclaimable, least recently used first (under the
// reclaim lock). Lives while the sender has a session.
struct SessionSenderSlot {
  IpAddr addr;
  size_t sessions = 0;
  std::list<Session*> reclaimable;
};

class SessionStore {
 public:
  // More sessions than any client population needs; each costs a few
  // hundred bytes, and any peer may name a new session id per request.
  static constexpr size_t kDefaultMaxSessions = 65536;
  // The part of the table one sender may fill: 1 / kSenderShareDivisor.
  static constexpr size_t kSenderShareDivisor = 4;

  // `max_per_sender` 0: the table's size over kSenderShareDivisor (at least 1).
  explicit SessionStore(const SessionEnv& env, size_t max_sessions = kDefaultMaxSessions,
                        size_t max_per_sender = 0)
      : env_(env),
        max_sessions_(max_sessions),
        max_per_sender_(max_per_sender != 0 ? max_per_sender
                                            : std::max<size_t>(1, max_sessions / kSenderShareDivisor)) {}
  // Destroys the sessions and their files without closing descriptors (the
  // process saves its sessions at stop instead).
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  const SessionEnv& env() const { return env_; }

  // Null when the session does not exist and `create` is false, or when a
  // new one would pass the table's limit, or `sender`'s share, while none of
  // the sessions there is reclaimable (logged, at a bounded rate).
  // `*created` (may be null) tells whether this call made the session. A new
  // session counts against `sender`, the address of the request that makes
  // it; an invalid address (the default) charges none.
  Session* RefSession(uint32_t session_id, bool create, bool* created = nullptr, const IpAddr& sender = IpAddr{});
  // Drops a reference. With `drop_if_unused` a session left unreferenced and
  // without files goes at once: a request that made its session and found
  // nothing to keep open (a read of a missing chunk) leaves none behind.
  void UnrefSession(Session* session, bool drop_if_unused = false);
  // Caller holds the write lock. The session when it was unreferenced and
  // none of its files is held by a request (the caller owns it now); null
  // otherwise, leaving it in place.
  Session* RemoveSessionNolock(uint32_t session_id);
  // Removes the sessions whose client is not in `client_ids` (any order).
  // Removed sessions go to `removed` (the caller closes their files, e.g.
  // with DestroyRemovedSession); sessions still in use stay and their ids go
  // to `busy_ids`.
  void SyncSessions(std::vector<uint32_t> client_ids, std::list<Session*>* removed,
                    std::list<uint32_t>* busy_ids);
  // The same over node records, through the node-id hook.
  void SyncSessions(const std::list<std::shared_ptr<Node>>& clients, std::list<Session*>* removed,
                    std::list<uint32_t>* busy_ids);
  // Closes the descriptors of every file of a removed session and destroys
  // files and session. Returns the number of files closed.
  static size_t DestroyRemovedSession(Session* session);

  size_t GetAllSessionID(std::vector<uint32_t>* ids);
  size_t GetSize();

  // The per-osd session file ("<osd dir>/sessions"). The daemon saves every
  // osd's file at stop (after the modules are joined), loads them at start
  // (before the modules start) and removes them once ready for I/O. A save
  // writes "<path>.tmp", syncs it and renames it over the path, so a false
  // result (logged) leaves the previous file in place.
  bool SaveToFile(const std::string& path, uint16_t osd_id);
  bool LoadFromFile(const std::string& path, uint16_t osd_id);
  // File layout: u32 number of sessions (all of them, also those without a
  // file on the osd), then per session in ascending id: u32 key, u32 id,
  // u32 file count and the osd's file records. Callers hold the write lock.
  void EncodeForOSD(SessionEncoder& enc, uint16_t osd_id);
  void DecodeForOSD(SessionDecoder& dec, uint16_t osd_id);

  // Reference count of a session, -1 when absent (tests, debug commands).
  int64_t GetRefCount(uint32_t session_id);
  // Sessions listed as reclaimable, some of which may be in use again
  // (tests).
  size_t ReclaimListSize();
  // The sessions charged to `sender` (tests, debug commands).
  size_t SenderSessions(const IpAddr& sender);

 private:
  using Holder = AtomicObjectReferencer<Session*>;

  struct AddrHash {
    size_t operator()(const IpAddr& a) const;
  };

  // Lists `session` as the most recently released reclaimable one.
  void ListReclaimable(Session* session);
  // Takes `session` off the reclaim lists (every path that drops a session).
  void UnlistReclaimable(Session* session);
  // The same with the reclaim lock held.
  void UnlistReclaimableUnlocked(Session* session);
  // Caller holds the write lock: the bookkeeping of a session leaving the
  // map (its listing and its sender's count).
  void ForgetUnlocked(Session* session);
  // Caller holds the write lock: takes the session off its sender's count.
  void UnchargeUnlocked(Session* session);
  // Caller holds the write lock: takes out the least recently used
  // reclaimable session, of `slot` or (null) of the whole table, and hands
  // it to the caller to destroy; null when there is none.
  Session* ReclaimOldestUnlocked(SessionSenderSlot* slot);

  const SessionEnv& env_;
  const size_t max_sessions_;
  const size_t max_per_sender_;
  std::map<uint32_t, Holder*> sessions_;
  std::shared_mutex lock_;
  std::mutex reclaim_lock_;
  std::list<Session*> reclaimable_;
  // Node-based: a session's pointer to its slot stays valid.
  std::unordered_map<IpAddr, SessionSenderSlot, AddrHash> senders_;
  // A peer that names a new id per request triggers these at will.
  LogRateLimit refusal_log_{10000, 10};
  LogRateLimit reclaim_log_{10000, 1};
  LogRateLimit share_refusal_log_{10000, 10};
  LogRateLimit share_reclaim_log_{10000, 1};
};

// Entry points for the daemon's start-up and stop: every osd's session file
// under its directory. Each returns false when any osd failed (logged).
struct OsdSessionDir {
  uint16_t osd_id;
  std::string path;  // the osd's data directory; empty when unknown
};
bool SaveSessions(SessionStore& store, const std::vector<OsdSessionDir>& osds);
bool LoadSessions(SessionStore& store, const std::vector<OsdSessionDir>& osds);
bool DeleteSessionFiles(const std::vector<OsdSessionDir>& osds);
