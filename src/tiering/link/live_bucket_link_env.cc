#include "tiering/link/live_bucket_link_env.h"

#include "cluster/sync/mgr_gate.h"
#include "cluster/sync/oss_gate.h"
#include "common/ip_addr.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

std::unique_ptr<BucketLinkEnv> MakeLiveBucketLinkEnv(tiering::LocalChunkCache* chunks, s3::S3Store* store,
                                                     s3::AwsS3ClientPool* pool, NodeStoreServers* mds_nodes) {
  auto env = std::make_unique<BucketLinkEnv>();
  env->chunks = chunks;
  env->store = store;
  env->pool = pool;
  // The link requesters: the mgr, which creates and completes the uploads,
  // and the metadata servers.
  env->from_link_requester = [mds = mds_nodes](const NetMessage::RespCtx& ctx) {
    const MgrGate* gate = MgrGate::Instance();
    if (gate != nullptr && gate->IsFromMgr(ctx)) return true;
    const IpAddr from = OssGate::SenderOf(ctx);
    if (!from.IsValid() || mds == nullptr) return false;
    for (const auto& n : mds->RefAllNodes())
      for (NodeConnPool* p : {n->conn_pool.get(), n->sync_pool.get()})
        if (p != nullptr)
          for (const NicAddress& nic : p->nic_list())
            if (nic.ip == from) return true;
    return false;
  };
  return env;
}
