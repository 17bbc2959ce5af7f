// The per-node operation counters of the running daemon, bound to the
// client node store: a client's UUID is asked of the store once, when its
// record is made; the store's hooks relabel and drop records as it learns of
// clients and forgets them (the store's lock, then the record's). Built once
// on the main thread at start-up, before the client store is filled.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class CidrNames;
class NodeStoreClients;
class StorageNodeOpStats;
struct NodeStoreHooks;

// `cidr_count` gives the number of client networks and `names` their names,
// asked at each use; `clients` and `names` outlive the counters, and the
// caller clears `hooks` before the counters go.
std::unique_ptr<StorageNodeOpStats> MakeLiveOpStats(NodeStoreClients& clients, NodeStoreHooks& hooks,
                                                    CidrNames& names, std::function<uint32_t()> cidr_count);
