// What the sessions and their open chunk files use of the rest of the daemon,
// handed in once by the application object when it builds the SessionStore.
// Hooks left empty mean "not available": no quota store, no node store, no
// tiered-chunk cache. Read-only after construction; any thread may read.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "storage/chunk/chunk_dir_ops.h"
#include "storage/chunk/chunk_settings.h"
#include "storage/chunk/chunk_store.h"

class Node;  // a cluster node (nodes subsystem)
namespace tiering {
class LocalChunk;  // the local block cache of a tiered chunk (tiering subsystem)
}

struct SessionEnv {
  ChunkStore* chunk_store = nullptr;
  const ChunkSettings* settings = nullptr;
  ChunkDirOps* ops = &ChunkDirOps::Real();
  // The osd's store of users and groups over quota; may answer empty.
  std::function<std::shared_ptr<const ExceededQuotaView>(uint16_t osd_id)> exceeded_quota;
  // The storage-server node with this numeric id; empty when unknown.
  std::function<std::shared_ptr<Node>(uint32_t node_id)> ref_oss_node;
  // The numeric id of a node.
  std::function<uint32_t(const Node&)> node_num_id;
  // The cache object of a tiered chunk, its essentials already set.
  std::function<std::shared_ptr<tiering::LocalChunk>(uint16_t osd_id, const std::string& chunk_id)> local_chunk;
};
