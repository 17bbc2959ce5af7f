#include "app/app_context.h"

#include "common/process_registry.h"

AppContext::AppContext() {
  ProcessRegistry& reg = ProcessRegistry::Get();
  reg.sock_settings.store(&sock_, std::memory_order_release);
  reg.node_store_hooks.store(&node_store_hooks_, std::memory_order_release);
  reg.conn_pools.store(&conn_pools_, std::memory_order_release);
}

AppContext::~AppContext() { Clear(); }

bool AppContext::Installed() const {
  return ProcessRegistry::Get().conn_pools.load(std::memory_order_acquire) == &conn_pools_;
}

void AppContext::Lend(SyncContext* sync) {
  if (Installed()) ProcessRegistry::Get().sync_context.store(sync, std::memory_order_release);
}

void AppContext::Lend(MgrGate* gate) {
  if (Installed()) ProcessRegistry::Get().mgr_gate.store(gate, std::memory_order_release);
}

void AppContext::Lend(OssGate* gate) {
  if (Installed()) ProcessRegistry::Get().oss_gate.store(gate, std::memory_order_release);
}

void AppContext::Lend(ServerHost* channel_setup_host) {
  if (Installed()) ProcessRegistry::Get().channel_setup_host.store(channel_setup_host, std::memory_order_release);
}

void AppContext::Lend(AckCache* ack_cache) {
  if (Installed()) ProcessRegistry::Get().ack_cache.store(ack_cache, std::memory_order_release);
}

void AppContext::Lend(AbstractNetMessageFactory* factory) {
  if (Installed()) ProcessRegistry::Get().msg_factory.store(factory, std::memory_order_release);
}

void AppContext::Lend(ChunkHandlerEnv* chunk_handlers) {
  if (Installed()) ProcessRegistry::Get().chunk_handlers.store(chunk_handlers, std::memory_order_release);
}

void AppContext::Lend(OsdKVRegistry* osd_kv) {
  if (Installed()) ProcessRegistry::Get().osd_kv.store(osd_kv, std::memory_order_release);
}

void AppContext::Lend(const ConnPoolOwner* local_node) {
  if (Installed()) ProcessRegistry::Get().local_node.store(local_node, std::memory_order_release);
}

template <typename T>
void AppContext::Put(std::atomic<T*> ProcessRegistry::*slot, T* obj) {
  if (Installed()) (ProcessRegistry::Get().*slot).store(obj, std::memory_order_release);
}

void AppContext::Lend(CidrNames* names) { Put(&ProcessRegistry::cidr_names, names); }
void AppContext::Lend(WorkInfoList* records) { Put(&ProcessRegistry::work_infos, records); }
void AppContext::Lend(IoBlockHost* host) { Put(&ProcessRegistry::io_block_host, host); }
void AppContext::Lend(WorkTimeProvider* table) { Put(&ProcessRegistry::work_time, table); }
void AppContext::Lend(const PeerStateEnv* env) { Put(&ProcessRegistry::peer_states, env); }
void AppContext::Lend(const OsdConsistencyEnv* env) { Put(&ProcessRegistry::osd_consistency, env); }
void AppContext::Lend(const BlockIOOpEnv* env) { Put(&ProcessRegistry::block_io, env); }
void AppContext::Lend(const SetExceededQuotaEnv* env) { Put(&ProcessRegistry::exceeded_quota, env); }
void AppContext::Lend(const LastPingEnv* env) { Put(&ProcessRegistry::last_ping, env); }
void AppContext::Lend(const ECResyncParamsEnv* env) { Put(&ProcessRegistry::ec_resync_params, env); }
void AppContext::Lend(BucketLinkEnv* env) { Put(&ProcessRegistry::bucket_link, env); }
void AppContext::Lend(MigrateEnv* env) { Put(&ProcessRegistry::migrate, env); }
void AppContext::Lend(tiering::TieringCmdEnv* env) { Put(&ProcessRegistry::tiering_cmds, env); }
void AppContext::Lend(ECPeerEnv* env) { Put(&ProcessRegistry::ec_peer, env); }
void AppContext::Lend(MirrorPeerEnv* env) { Put(&ProcessRegistry::mirror_peer, env); }
void AppContext::Lend(ECRedoScheduler* scheduler) { Put(&ProcessRegistry::ec_redo_scheduler, scheduler); }

void AppContext::Withdraw(const PeerStateEnv* env) {
  ProcessRegistry::Withdraw(ProcessRegistry::Get().peer_states, env);
}
void AppContext::Withdraw(const OsdConsistencyEnv* env) {
  ProcessRegistry::Withdraw(ProcessRegistry::Get().osd_consistency, env);
}
void AppContext::Withdraw(const LastPingEnv* env) {
  ProcessRegistry::Withdraw(ProcessRegistry::Get().last_ping, env);
}
void AppContext::Withdraw(const ECResyncParamsEnv* env) {
  ProcessRegistry::Withdraw(ProcessRegistry::Get().ec_resync_params, env);
}
void AppContext::Withdraw(BucketLinkEnv* env) {
  ProcessRegistry::Withdraw(ProcessRegistry::Get().bucket_link, env);
}
void AppContext::Withdraw(MigrateEnv* env) { ProcessRegistry::Withdraw(ProcessRegistry::Get().migrate, env); }
void AppContext::Withdraw(ECPeerEnv* env) { ProcessRegistry::Withdraw(ProcessRegistry::Get().ec_peer, env); }
void AppContext::Withdraw(MirrorPeerEnv* env) {
  ProcessRegistry::Withdraw(ProcessRegistry::Get().mirror_peer, env);
}
void AppContext::Withdraw(ECRedoScheduler* scheduler) {
  ProcessRegistry::Withdraw(ProcessRegistry::Get().ec_redo_scheduler, scheduler);
}

void AppContext::Clear() {
  if (Installed()) ProcessRegistry::Get().Clear();
}
