// The objects that the running App lends to the layers below it for its own
// lifetime: the settings records of sockets, connection pools and node
// stores, the message factory, the chunk handlers' environment, the sync
// context, the mgr and oss gates, the channel set-up handlers' host, the waiting room
// of acknowledgements and the osds' key-value stores. Each layer reaches
// its object through its own accessor (SockSettings::Get(),
// ChunkHandlerEnv::Current(), ...), which reads the slot here; an empty slot
// means "no App": the records answer their defaults, the others null.
// The App fills the slots through its AppContext, on the main thread, as
// start-up creates each object, and empties them all with one Clear() before
// it deletes any of them; a test fixture may stand in for the App. Any
// thread may read a slot.
#pragma once

#include <atomic>
#include <functional>

struct SockSettings;
struct NodeConnPoolEnv;
struct NodeStoreHooks;
class ConnPoolOwner;
class AbstractNetMessageFactory;
class AckCache;
class ServerHost;
struct ChunkHandlerEnv;
struct SyncContext;
class MgrGate;
class OssGate;
class OsdKVRegistry;

// The slots in the order Clear() empties them: the users of shared objects
// before what they use, the osd stores' registry last, as the App deletes
// the osd store after everything else.
enum class ProcessSlot {
  SyncContext,
  ConnPools,
  ChannelSetupHost,
  ChunkHandlers,
  AckCache,
  MgrGate,
  OssGate,
  MsgFactory,
  LocalNode,
  NodeStoreHooks,
  SockSettings,
  OsdKV,
};

class ProcessRegistry {
 public:
  static ProcessRegistry& Get();

  std::atomic<SyncContext*> sync_context{nullptr};
  std::atomic<NodeConnPoolEnv*> conn_pools{nullptr};
  std::atomic<ServerHost*> channel_setup_host{nullptr};
  std::atomic<ChunkHandlerEnv*> chunk_handlers{nullptr};
  std::atomic<AckCache*> ack_cache{nullptr};
  std::atomic<MgrGate*> mgr_gate{nullptr};
  std::atomic<OssGate*> oss_gate{nullptr};
  std::atomic<AbstractNetMessageFactory*> msg_factory{nullptr};
  // The daemon's own node, which every outgoing connection announces to
  // its peer (type and id) when it is set up.
  std::atomic<const ConnPoolOwner*> local_node{nullptr};
  std::atomic<NodeStoreHooks*> node_store_hooks{nullptr};
  std::atomic<SockSettings*> sock_settings{nullptr};
  std::atomic<OsdKVRegistry*> osd_kv{nullptr};

  // Empties every slot in ProcessSlot order; `cleared`, when given, is told
  // of each slot right after it went empty.
  void Clear(const std::function<void(ProcessSlot)>& cleared = nullptr);
  // True when no slot holds anything.
  bool Empty() const;
};
