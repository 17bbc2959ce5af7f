#include "common/process_registry.h"

ProcessRegistry& ProcessRegistry::Get() {
  static ProcessRegistry registry;
  return registry;
}

void ProcessRegistry::Clear(const std::function<void(ProcessSlot)>& cleared) {
  auto empty = [&cleared](auto& slot, ProcessSlot which) {
    slot.store(nullptr);
    if (cleared) cleared(which);
  };
  empty(cidr_names, ProcessSlot::CidrNames);
  empty(work_infos, ProcessSlot::WorkInfos);
  empty(io_block_host, ProcessSlot::IoBlockHost);
  empty(work_time, ProcessSlot::WorkTime);
  empty(mgr_notices, ProcessSlot::MgrNotices);
  empty(config_queries, ProcessSlot::ConfigQueries);
  empty(nic_status, ProcessSlot::NicStatus);
  empty(osd_cmds, ProcessSlot::OsdCmds);
  empty(peer_states, ProcessSlot::PeerStates);
  empty(osd_consistency, ProcessSlot::OsdConsistency);
  empty(block_io, ProcessSlot::BlockIO);
  empty(exceeded_quota, ProcessSlot::ExceededQuota);
  empty(quota_queries, ProcessSlot::QuotaQueries);
  empty(stats_query, ProcessSlot::StatsQuery);
  empty(debug, ProcessSlot::Debug);
  empty(last_ping, ProcessSlot::LastPing);
  empty(ec_resync_params, ProcessSlot::ECResyncParams);
  empty(bucket_link, ProcessSlot::BucketLink);
  empty(migrate, ProcessSlot::Migrate);
  empty(tiering_cmds, ProcessSlot::TieringCmds);
  empty(ec_peer, ProcessSlot::ECPeer);
  empty(mirror_peer, ProcessSlot::MirrorPeer);
  empty(aws_abort_check, ProcessSlot::AwsAbortCheck);
  empty(ec_redo_scheduler, ProcessSlot::ECRedoScheduler);
  empty(sync_context, ProcessSlot::SyncContext);
  empty(conn_pools, ProcessSlot::ConnPools);
  empty(channel_setup_host, ProcessSlot::ChannelSetupHost);
  empty(chunk_handlers, ProcessSlot::ChunkHandlers);
  empty(ack_cache, ProcessSlot::AckCache);
  empty(mgr_gate, ProcessSlot::MgrGate);
  empty(oss_gate, ProcessSlot::OssGate);
  empty(msg_factory, ProcessSlot::MsgFactory);
  empty(local_node, ProcessSlot::LocalNode);
  empty(node_store_hooks, ProcessSlot::NodeStoreHooks);
  empty(sock_settings, ProcessSlot::SockSettings);
  empty(osd_kv, ProcessSlot::OsdKV);
  empty(rdma_queries, ProcessSlot::RdmaQueries);
  empty(quota_ctl, ProcessSlot::QuotaCtl);
}

bool ProcessRegistry::Empty() const {
  auto none = [](const auto&... slot) { return ((slot.load() == nullptr) && ...); };
  return none(cidr_names, work_infos, io_block_host, work_time, mgr_notices, config_queries, nic_status, osd_cmds,
              peer_states, osd_consistency, block_io, exceeded_quota, quota_queries, stats_query, debug,
              last_ping, ec_resync_params, bucket_link, migrate, tiering_cmds, ec_peer, mirror_peer,
              aws_abort_check, ec_redo_scheduler, sync_context, conn_pools, channel_setup_host, chunk_handlers,
              ack_cache, mgr_gate, oss_gate, msg_factory, local_node, node_store_hooks, sock_settings, osd_kv,
              rdma_queries, quota_ctl);
}
