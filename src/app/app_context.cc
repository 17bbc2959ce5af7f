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

void AppContext::Clear() {
  if (Installed()) ProcessRegistry::Get().Clear();
}
