// The objects that the running App lends to the layers below it for its own
// lifetime: the settings records of sockets, connection pools and node
// stores, the message factory, the environments of the handlers and jobs
// (chunk handlers, resync and migration peers, bucket link, tiering
// commands, quota queries
// and notices, block links, osd consistency, peer states, statistics and
// debug queries, last pings, EC resync parameters), the EC redo
// scheduler, the sync context, the mgr and oss gates, the channel set-up
// handlers' host, the waiting room of acknowledgements and the osds'
// key-value stores; the App's capabilities (its network names, its workers'
// records, its io-block side, its work-time table); and the seams tests replace (the RDMA device queries,
// quotactl, the S3 uploads' abort check). Each layer reaches its object
// through its own accessor (SockSettings::Get(), ChunkHandlerEnv::Current(),
// ...), which reads the slot here; an empty slot means "no App": the records
// answer their defaults, the seams the real calls, the others null.
// The App fills the slots through its AppContext, on the main thread, as
// start-up creates each object, and empties them all with one Clear() before
// it deletes any of them; a test fixture may stand in for the App. Any
// thread may read a slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

class CidrNames;
class WorkInfoList;
class IoBlockHost;
class WorkTimeProvider;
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
struct PeerStateEnv;
struct OsdConsistencyEnv;
struct BlockIOOpEnv;
struct SetExceededQuotaEnv;
struct QuotaQueryEnv;
struct StatsQueryEnv;
struct DebugEnv;
struct LastPingEnv;
struct ECResyncParamsEnv;
struct BucketLinkEnv;
struct MigrateEnv;
struct ECPeerEnv;
struct MirrorPeerEnv;
class ECRedoScheduler;
class RdmaQueries;
class QuotaCtl;
namespace tiering {
struct TieringCmdEnv;
}  // namespace tiering
struct MgrNoticeEnv;
struct ConfigQueryEnv;
struct NicStatusEnv;
struct OsdCmdEnv;

// The slots in the order Clear() empties them: the users of shared objects
// before what they use (the handlers' and jobs' own environments before the
// chunk handlers' one and the redo scheduler they also reach), the osd
// stores' registry after the App's objects, as the App deletes the osd store
// after everything else, and last the seams, which the osd store's queries
// call. The App's capabilities go first: nothing lent here uses them.
enum class ProcessSlot {
  CidrNames,
  WorkInfos,
  IoBlockHost,
  WorkTime,
  MgrNotices,
  ConfigQueries,
  NicStatus,
  OsdCmds,
  PeerStates,
  OsdConsistency,
  BlockIO,
  ExceededQuota,
  QuotaQueries,
  StatsQuery,
  Debug,
  LastPing,
  ECResyncParams,
  BucketLink,
  Migrate,
  TieringCmds,
  ECPeer,
  MirrorPeer,
  AwsAbortCheck,
  ECRedoScheduler,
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
  RdmaQueries,
  QuotaCtl,
};

// A slot whose object is shared with its readers: a reader keeps the copy it
// loaded alive until it is done, whoever replaces or empties the slot.
template <typename T>
class SharedSlot {
 public:
  std::shared_ptr<const T> load() const { return std::atomic_load(&obj_); }
  void store(std::shared_ptr<const T> obj) { std::atomic_store(&obj_, std::move(obj)); }
  // Empties the slot while it still holds `lent` (see Withdraw below).
  void withdraw(const T* lent) {
    std::shared_ptr<const T> held = load();
    if (held.get() == lent && lent != nullptr)
      std::atomic_compare_exchange_strong(&obj_, &held, std::shared_ptr<const T>());
  }

 private:
  std::shared_ptr<const T> obj_;
};

class ProcessRegistry {
 public:
  static ProcessRegistry& Get();

  // Empties `slot` while it still holds `lent`: an owner that takes its
  // object back never empties a slot another owner has filled since.
  template <typename T>
  static void Withdraw(std::atomic<T*>& slot, std::type_identity_t<T*> lent) {
    slot.compare_exchange_strong(lent, nullptr, std::memory_order_acq_rel, std::memory_order_relaxed);
  }

  // The environments of handlers whose owner takes them back while a
  // request may still run (the App's stop, a test's fixture): a handler
  // holds the copy it loaded. The mgr's notices to the sync threads and its
  // master-switch block request (2157); the configuration query and refresh
  // (1088, 1090); the NIC status dump (1228); the commands on the local
  // osds (2031, 1127, 1129, 1135, 1137, 1027).
  SharedSlot<MgrNoticeEnv> mgr_notices;
  // The App's capabilities: the names of its configured networks (the
  // queues' statistics texts, the NIC request counters), the list its
  // workers put their records on when they start, its io-block side (the
  // master-switch job and its io-block work), its work-time table (the
  // work-time query). Empty: ids for names, no records kept, no io block,
  // an empty table.
  std::atomic<CidrNames*> cidr_names{nullptr};
  std::atomic<WorkInfoList*> work_infos{nullptr};
  std::atomic<IoBlockHost*> io_block_host{nullptr};
  std::atomic<WorkTimeProvider*> work_time{nullptr};
  SharedSlot<ConfigQueryEnv> config_queries;
  SharedSlot<NicStatusEnv> nic_status;
  SharedSlot<OsdCmdEnv> osd_cmds;
  // The periodic peer state jobs' environment (PeerStateRequests).
  std::atomic<const PeerStateEnv*> peer_states{nullptr};
  // The consistency state handlers' (1055, 1062).
  std::atomic<const OsdConsistencyEnv*> osd_consistency{nullptr};
  // The block-link operation's (2185).
  std::atomic<const BlockIOOpEnv*> block_io{nullptr};
  // The exceeded-quota notice's (2077).
  std::atomic<const SetExceededQuotaEnv*> exceeded_quota{nullptr};
  // The usage queries' (2097 and 2125), one for both.
  std::atomic<const QuotaQueryEnv*> quota_queries{nullptr};
  // The statistics queries' and the debug command's.
  std::atomic<const StatsQueryEnv*> stats_query{nullptr};
  std::atomic<const DebugEnv*> debug{nullptr};
  // The last-ping handlers' (1143, 9105, 2095, 2199) and the EC resync
  // parameters handler's (9103).
  std::atomic<const LastPingEnv*> last_ping{nullptr};
  std::atomic<const ECResyncParamsEnv*> ec_resync_params{nullptr};
  std::atomic<BucketLinkEnv*> bucket_link{nullptr};
  std::atomic<MigrateEnv*> migrate{nullptr};
  // The tiering commands' (1147, 2137).
  std::atomic<tiering::TieringCmdEnv*> tiering_cmds{nullptr};
  // The EC and mirror resync handlers' of the receiving osd; the EC ones
  // also read the mirror one.
  std::atomic<ECPeerEnv*> ec_peer{nullptr};
  std::atomic<MirrorPeerEnv*> mirror_peer{nullptr};
  // Asked by the S3 multipart uploads' progress callbacks whether to abort
  // (mds, local osd, flag); each S3 object of a route puts its own here.
  SharedSlot<std::function<bool(uint16_t, uint16_t, bool)>> aws_abort_check;
  std::atomic<ECRedoScheduler*> ec_redo_scheduler{nullptr};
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
  // The seams: empty, the RDMA sockets and quotactl(2) answer.
  std::atomic<RdmaQueries*> rdma_queries{nullptr};
  std::atomic<QuotaCtl*> quota_ctl{nullptr};

  // Empties every slot in ProcessSlot order; `cleared`, when given, is told
  // of each slot right after it went empty.
  void Clear(const std::function<void(ProcessSlot)>& cleared = nullptr);
  // True when no slot holds anything.
  bool Empty() const;
};
