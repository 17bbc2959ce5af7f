// The daemon's link to the master mgr: sends the reservation, registration
// and download requests with the request library (120 s receive time-out)
// to the node the lookup function names, and the registration heartbeat as
// an acknowledged datagram on the registration UDP server. The application
// owns one for the life of the process; any thread may call it (its state is
// the two functions given at construction).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>

#include "cluster/sync/mgr_link.h"
#include "cluster/sync/mgr_requester.h"
#include "net/sock/nic_address.h"
#include "net/sock/node_type.h"

class AbstractUDPServer;
class HeartbeatMsg;
class Node;
class NetMessage;
namespace recycle {
struct Recycle;
}

class AppMgrLink : public MgrLink, public MgrRequester {
 public:
  using MasterFn = std::function<std::shared_ptr<Node>()>;
  struct Env {
    // The server the registration heartbeat goes out on; null while none runs.
    std::function<AbstractUDPServer*()> registration_server;
    // This node's heartbeat content.
    std::function<void(HeartbeatMsg*)> fill_heartbeat;
    // True once the daemon's stop began: no exchange starts after that (the
    // stop also wakes those in flight by closing the mgr's pools).
    std::function<bool()> stopping;
    // The multi-network send to the master mgr: false when no client
    // network is configured, so the exchange goes over one connection.
    std::function<bool(const std::shared_ptr<Node>& master, const NetMessage& req, uint16_t resp_op,
                       ZarnErr* result)>
        fan_out;
  };
  AppMgrLink(MasterFn master, Env env) : master_(std::move(master)), env_(std::move(env)) {}

  std::string MasterMgrText() override;
  MgrCall SendRegistration() override;
  MgrCall MapOsds(uint32_t node_id, const std::vector<OsdPoolPair>& pairs,
                  std::vector<ZarnErr>* results) override;
  MgrCall MapZone(uint16_t osd, uint16_t zone, ZarnErr* result) override;
  MgrCall FetchOsdMappings(std::list<uint16_t>* osds, std::list<uint32_t>* nodes) override;
  MgrCall FetchMirrorGroups(std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                            std::list<uint16_t>* slaves) override;
  MgrCall FetchStandbyGroups(std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                             std::list<uint16_t>* standbys) override;
  MgrCall FetchECGroups(std::list<uint16_t>* ids, std::list<ECGroup>* groups) override;
  MgrCall FetchPools(std::vector<std::shared_ptr<Pool>>* pools) override;
  // Any other exchange (S3 settings, quota lists, states, links, clients).
  bool Request(const NetMessage& req, uint16_t resp_op, std::unique_ptr<NetMessage>* answer) override;
  bool FanOut(const NetMessage& req, uint16_t resp_op, ZarnErr* result) override;
  MgrCall FetchNodes(uint32_t type, std::vector<std::shared_ptr<Node>>* nodes, uint32_t* root_id, bool* mirrored,
                     ZarnErr* err) override;
  MgrCall FetchNodesPage(uint32_t type, uint16_t features, uint32_t offset, uint32_t max_count, bool quiet,
                         std::vector<std::shared_ptr<Node>>* nodes, bool* last, ZarnErr* err) override;

  // The start-up reservations. On Ok the granted id (0: refused) is set.
  // `nics` and `sync_nics` are the node's announced NIC lists.
  MgrCall ReserveNode(const std::string& name, uint32_t id, uint16_t udp_port, uint16_t tcp_port,
                      const std::list<NicAddress>& nics, const std::list<NicAddress>& sync_nics,
                      uint32_t* granted);
  MgrCall ReserveOsd(const std::string& string_id, uint16_t id, uint64_t capacity, uint16_t* granted);

  // The mgr's group snapshot of one node type: on Ok the answer's three
  // lists (group ids, masters, slaves) in its order, else untouched.
  MgrCall FetchGroupsSnapshot(uint32_t type, std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                              std::list<uint16_t>* slaves);
  // The recycle settings (request op 1, all of them): true with the answer's
  // map taken into `out`; false, with a WARN line, leaving `out` as it was.
  bool FetchRecycleInfo(std::map<uint32_t, recycle::Recycle>* out);

  // Tells the master mgr that the osds of this node go down (DownOsdMsg in
  // its node form, answer awaited with the 2000 ms minimum setting): at most
  // two sends, true once the mgr answered 0. The one exchange the stopping
  // gate lets through: the stop sends it before it closes the mgr's pools.
  bool StopServerSendDownOsd(NodeType type, uint32_t node_id);

 private:
  // One exchange; `take` reads the decoded answer while its buffer lives and
  // returns false for an answer of the wrong class or shape.
  MgrCall exchange(NetMessage* req, uint16_t resp_op, const std::function<bool(NetMessage*)>& take,
                   ZarnErr* err = nullptr);
  // The one send of every exchange: on Ok `answer` owns the decoded answer.
  MgrCall send(const NetMessage& req, uint16_t resp_op, std::unique_ptr<NetMessage>* answer, ZarnErr* err);

  MasterFn master_;
  Env env_;
};
