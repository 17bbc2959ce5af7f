#include "common/process_registry.h"

ProcessRegistry& ProcessRegistry::Get() {
  static ProcessRegistry registry;
  return registry;
}

void ProcessRegistry::Clear(const std::function<void(ProcessSlot)>& cleared) {
  auto empty = [&cleared](auto& slot, ProcessSlot which) {
    slot.store(nullptr, std::memory_order_release);
    if (cleared) cleared(which);
  };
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
}

bool ProcessRegistry::Empty() const {
  return sync_context.load() == nullptr && conn_pools.load() == nullptr && channel_setup_host.load() == nullptr &&
         chunk_handlers.load() == nullptr && ack_cache.load() == nullptr && mgr_gate.load() == nullptr &&
         oss_gate.load() == nullptr && msg_factory.load() == nullptr && local_node.load() == nullptr &&
         node_store_hooks.load() == nullptr && sock_settings.load() == nullptr && osd_kv.load() == nullptr;
}
