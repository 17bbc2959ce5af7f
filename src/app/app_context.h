// What the App lends to the layers below it for its lifetime, in one place:
// it owns the settings records of sockets, connection pools and node stores,
// and puts them and the objects start-up creates (sync context, mgr gate,
// message factory, channel set-up host, ack waiting room, chunk handlers'
// environment, osd store, the daemon's own node, the other handlers' and
// jobs' environments, the EC redo scheduler) into the process registry,
// where those layers' accessors find them. Owned by the App and used on the
// main thread only: the records are lent at construction, each other object
// when start-up has made it, and Clear() takes everything back at once,
// before the App deletes any of it.
#pragma once

#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "common/process_registry.h"
#include "net/server/node_conn_pool_env.h"
#include "net/sock/sock_settings.h"
#include "nodes/store_attachments.h"

class AppContext {
 public:
  AppContext();
  ~AppContext();
  AppContext(const AppContext&) = delete;
  AppContext& operator=(const AppContext&) = delete;

  SockSettings& sock() { return sock_; }
  NodeConnPoolEnv& conn_pools() { return conn_pools_; }
  NodeStoreHooks& node_store_hooks() { return node_store_hooks_; }

  void Lend(CidrNames* names);
  void Lend(WorkInfoList* records);
  void Lend(IoBlockHost* host);
  void Lend(WorkTimeProvider* table);
  void Lend(SyncContext* sync);
  void Lend(MgrGate* gate);
  void Lend(OssGate* gate);
  void Lend(ServerHost* channel_setup_host);
  void Lend(AckCache* ack_cache);
  void Lend(AbstractNetMessageFactory* factory);
  void Lend(ChunkHandlerEnv* chunk_handlers);
  void Lend(OsdKVRegistry* osd_kv);
  void Lend(const ConnPoolOwner* local_node);
  void Lend(const PeerStateEnv* env);
  void Lend(const OsdConsistencyEnv* env);
  void Lend(const BlockIOOpEnv* env);
  void Lend(const SetExceededQuotaEnv* env);
  void Lend(const LastPingEnv* env);
  void Lend(const ECResyncParamsEnv* env);
  void Lend(BucketLinkEnv* env);
  void Lend(MigrateEnv* env);
  void Lend(tiering::TieringCmdEnv* env);
  void Lend(ECPeerEnv* env);
  void Lend(MirrorPeerEnv* env);
  void Lend(ECRedoScheduler* scheduler);

  // Takes one object back before the App stops using or deletes it: its
  // slot empties while it still holds that object.
  void Withdraw(const PeerStateEnv* env);
  void Withdraw(const OsdConsistencyEnv* env);
  void Withdraw(const LastPingEnv* env);
  void Withdraw(const ECResyncParamsEnv* env);
  void Withdraw(BucketLinkEnv* env);
  void Withdraw(MigrateEnv* env);
  void Withdraw(ECPeerEnv* env);
  void Withdraw(MirrorPeerEnv* env);
  void Withdraw(ECRedoScheduler* scheduler);

  // The handlers' environments that a request may hold past their withdraw
  // (the SharedSlot ones): the slot shares each with its readers, and the
  // context keeps what it lent, so that Withdraw takes back only that.
  template <typename T>
  void Lend(SharedSlot<T> ProcessRegistry::*slot, std::type_identity_t<std::shared_ptr<const T>> env) {
    if (!Installed()) return;
    shared_.push_back(env);
    (ProcessRegistry::Get().*slot).store(std::move(env));
  }
  template <typename T>
  void Withdraw(SharedSlot<T> ProcessRegistry::*slot) {
    SharedSlot<T>& s = ProcessRegistry::Get().*slot;
    const T* held = s.load().get();
    for (auto it = shared_.begin(); it != shared_.end(); ++it) {
      if (it->get() != held || held == nullptr) continue;
      s.withdraw(held);
      shared_.erase(it);
      return;
    }
  }

  // Empties the registry when this context is the one lent out; a second
  // call, or a context another App has displaced, does nothing.
  void Clear();

 private:
  bool Installed() const;
  template <typename T>
  void Put(std::atomic<T*> ProcessRegistry::*slot, T* obj);

  SockSettings sock_;
  NodeConnPoolEnv conn_pools_;
  NodeStoreHooks node_store_hooks_;
  std::vector<std::shared_ptr<const void>> shared_;
};
