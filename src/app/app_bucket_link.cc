// The App's part of the bucket-link chunk operation (2187): the environment
// its handler reads (the tiered-chunk cache, the S3 store, the tiering client
// pool, the over-quota projects, the sender check), installed once the S3
// pools exist and withdrawn before the objects it points at go away.
#include "app/app.h"
#include "app/app_context.h"
#include "cluster/sync/oss_gate.h"
#include "common/ip_addr.h"
#include "net/server/node_conn_pool.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "tiering/link/bucket_link_env.h"

void App::initBucketLink() {
  auto env = std::make_unique<BucketLinkEnv>();
  env->chunks = local_chunks();
  env->store = s3_store();
  env->pool = tiering_s3_clients();
  env->project_over_quota = [this](uint64_t project) { return ProjectOverSpaceQuota(project); };
  // The link requesters: the mgr, which creates and completes the uploads,
  // and the metadata servers.
  env->from_link_requester = [this](const NetMessage::RespCtx& ctx) {
    if (IsFromMgr(ctx)) return true;
    const IpAddr from = OssGate::SenderOf(ctx);
    NodeStoreServers* mds = getAbstractNodeMapFromType(NODETYPE_Mds);
    if (!from.IsValid() || mds == nullptr) return false;
    for (const auto& n : mds->RefAllNodes())
      for (NodeConnPool* pool : {n->conn_pool.get(), n->sync_pool.get()})
        if (pool != nullptr)
          for (const NicAddress& nic : pool->nic_list())
            if (nic.ip == from) return true;
    return false;
  };
  context_->Lend(env.get());
  bucket_link_env_ = std::move(env);
}

void App::withdrawBucketLink() {
  context_->Withdraw(bucket_link_env_.get());
  bucket_link_env_.reset();
}
