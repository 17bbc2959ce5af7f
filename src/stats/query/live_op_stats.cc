#include "stats/query/live_op_stats.h"

#include <string>

#include "common/cidr_names.h"
#include "nodes/node_store_clients.h"
#include "nodes/store_attachments.h"
#include "stats/storage_node_op_stats.h"

std::unique_ptr<StorageNodeOpStats> MakeLiveOpStats(NodeStoreClients& clients, NodeStoreHooks& hooks,
                                                    CidrNames& names, std::function<uint32_t()> cidr_count) {
  NodeStoreClients* c = &clients;
  auto stats = std::make_unique<StorageNodeOpStats>(std::move(cidr_count),
                                                    [c](uint32_t id) { return c->NodeId2ClientUuid(id); });
  CidrNames* n = &names;
  stats->set_cidr_names([n](int id) { return n->IdToCidr(id); });
  StorageNodeOpStats* s = stats.get();
  hooks.update_client_uuid = [s](uint32_t id, const std::string& uuid) { s->UpdateClientUuid(id, uuid); };
  hooks.delete_stats_record = [s](uint32_t id) { s->DeleteRecord(id); };
  return stats;
}
