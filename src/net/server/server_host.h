// What the acceptor, the stream listeners and the request work need of the
// application: settings, the message factory, the work queues, the client
// networks, the listener rotation and the module-failure path. The
// application owns one and fills it during start-up (queues and listeners
// before the servers start); afterwards the queue maps are only read, the
// listener list is guarded by its own reader-writer lock, and any thread may
// call every const member and GetStatefulMsgSvrByFD. A listener handed out
// by GetStatefulMsgSvrByFD stays alive while its handle lives: RemoveListener
// waits for every handle, so a listener taken out of service can be deleted
// once RemoveListener has returned.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <list>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/abstract_app.h"
#include "common/ip_addr.h"
#include "common/multi_work_queue.h"
#include "net/message/abstract_net_message_factory.h"
#include "net/server/server_settings.h"
#include "net/sock/nic_address.h"

class Socket;
class TCPServerV2;

using OsdQueueMap = std::map<uint16_t, std::shared_ptr<MultiWorkQueue>>;

class ServerHost {
 public:
  ServerHost(AbstractApp* app, ServerSettings* settings, AbstractNetMessageFactory* factory)
      : app_(app), settings_(settings), factory_(factory) {}
  virtual ~ServerHost() = default;
  ServerHost(const ServerHost&) = delete;
  ServerHost& operator=(const ServerHost&) = delete;

  AbstractApp* app() const { return app_; }
  const ServerSettings& settings() const { return *settings_; }
  AbstractNetMessageFactory* net_msg_factory() const { return factory_; }

  std::list<NicAddress> local_nic_list() const { return local_nics_; }
  void set_local_nic_list(std::list<NicAddress> nics) { local_nics_ = std::move(nics); }

  // Client network of a local address; "" when none (the default).
  virtual std::string QueryCidrByIp(const IpAddr&) const { return ""; }
  // Id of a client-network name; -1 when unknown (the default).
  virtual int CidrToId(const std::string&) const { return -1; }

  // Whether the client store knows a client id, and the download of the
  // client list when it does not; the node stores answer these later. The
  // defaults know every client, so no download starts.
  virtual bool KnowsClient(uint32_t) { return true; }
  virtual void DownloadClients() {}

  // Start-up only.
  void set_control_queue(std::shared_ptr<MultiWorkQueue> q) { control_queue_ = std::move(q); }
  void set_work_queue_sets(std::map<int, OsdQueueMap> sets) { work_queue_sets_ = std::move(sets); }
  void set_unlink_queues(OsdQueueMap m) { unlink_queues_ = std::move(m); }
  void set_s3_get_queues(OsdQueueMap m) { s3_get_queues_ = std::move(m); }
  void set_s3_put_queues(OsdQueueMap m) { s3_put_queues_ = std::move(m); }
  void set_s3_unlink_queues(OsdQueueMap m) { s3_unlink_queues_ = std::move(m); }
  // All of them at once, the request queues by their index.
  void set_queues(std::shared_ptr<MultiWorkQueue> control, const std::map<uint16_t, OsdQueueMap>& requests,
                  OsdQueueMap unlink, OsdQueueMap s3_get, OsdQueueMap s3_put, OsdQueueMap s3_unlink);

  MultiWorkQueue* GetControlQueue() const { return control_queue_.get(); }
  const std::map<int, OsdQueueMap>& work_queue_sets() const { return work_queue_sets_; }
  const OsdQueueMap& unlink_queues() const { return unlink_queues_; }
  const OsdQueueMap& s3_get_queues() const { return s3_get_queues_; }
  const OsdQueueMap& s3_put_queues() const { return s3_put_queues_; }
  const OsdQueueMap& s3_unlink_queues() const { return s3_unlink_queues_; }

  // A listener of the rotation, kept from removal while the handle lives (it
  // holds the rotation's lock shared). Hold one only for a hand-over, which
  // never blocks, and take no other handle meanwhile.
  class ListenerRef {
   public:
    ListenerRef() = default;
    TCPServerV2* get() const { return listener_; }
    TCPServerV2* operator->() const { return listener_; }
    explicit operator bool() const { return listener_ != nullptr; }

   private:
    friend class ServerHost;
    ListenerRef(std::shared_lock<std::shared_mutex> lk, TCPServerV2* l) : lk_(std::move(lk)), listener_(l) {}
    std::shared_lock<std::shared_mutex> lk_;
    TCPServerV2* listener_ = nullptr;
  };

  // Listener rotation. The host does not own the listeners.
  void AddListener(TCPServerV2* l);
  // Takes a listener out of the rotation (it stopped, failed or is taken out
  // of service); returns once no handle to it is held any more.
  void RemoveListener(TCPServerV2* l);
  // The next running listener in turn, whatever `fd`, starting at position
  // 1 of the list; empty when none runs.
  ListenerRef GetStatefulMsgSvrByFD(int fd);
  size_t NumListeners() const;
  // Gives a connection back after a request to the running listeners in
  // turn until one takes it (TCPServerV2::ReArm, from the caller's thread);
  // false when none does, and the caller still owns it. The rotation lock is
  // held throughout, so once RemoveListener returns no hand-back into that
  // listener is under way and none starts.
  bool GiveBack(Socket* sock);

  // A server thread whose loop failed: its listener leaves the rotation and
  // the application is told, so the daemon does not go on serving nothing.
  virtual void ReportModuleFailure(std::exception& e);

 private:
  AbstractApp* app_;
  ServerSettings* settings_;
  AbstractNetMessageFactory* factory_;
  std::list<NicAddress> local_nics_;

  std::shared_ptr<MultiWorkQueue> control_queue_;
  std::map<int, OsdQueueMap> work_queue_sets_;
  OsdQueueMap unlink_queues_, s3_get_queues_, s3_put_queues_, s3_unlink_queues_;

  mutable std::shared_mutex listeners_lock_;
  std::vector<TCPServerV2*> listeners_;
  std::atomic<uint64_t> rotation_{0};

  // The rotation's next position (not yet reduced by the listener count).
  uint64_t NextPosition();
};
