// The client-list task: removes the sessions (closing their open chunk
// files) of clients that the mgr no longer lists. Runs on a timer worker and
// once on the start-up thread, and at stop with an empty list to close
// every session. Takes no lock of its own; the session store locks itself
// and hands out only sessions no request references.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "storage/chunk/session_store.h"

class OsdStore;

struct ClientSessionSync {
  // Removes every session whose id is not in `client_ids` (any order).
  // Answers the number of sessions removed.
  static size_t syncClientSessions(SessionStore& store, const std::vector<uint32_t>& client_ids);
  // One run of the client task: `fetch` downloads the client ids (applied to
  // the client node store); an empty list removes nothing.
  static void DownloadAndSyncClients(SessionStore& store, const std::function<std::vector<uint32_t>()>& fetch);
};

// The session file places of the store's local osds, ascending by id (empty
// without a store): where the sessions are kept across restarts
// (SaveSessions, LoadSessions, DeleteSessionFiles).
std::vector<OsdSessionDir> LocalSessionDirs(OsdStore* store);
