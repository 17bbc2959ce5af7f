// Sending one request to one node over several client networks at once, and
// one request on a socket the caller holds. SendReq keeps the admitted
// networks that have a local NIC up, queues one work per network on the
// given queue (each takes a special stream of its network from the node's
// pool), waits in 1 s periods and combines the answers into one result: 0
// when any network answered 0, else the last other code that was not 3, else
// 3. It never returns while a work may still read the request, so the
// caller's request may live on its stack. Any thread may call; the calling
// thread blocks for the wait.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/zarn_err.h"
#include "net/sock/nic_address.h"

class AbstractNetMessageFactory;
class MultiWorkQueue;
class NetMessage;
class Node;
class Socket;
struct DumpNicStatusData;

namespace mc {

// What the fan-out takes from the application: the id of a client network
// name (-1 unknown) and the factory that decodes answers. Unset, they are
// the calling thread's application's and the registry's factory; tests set
// them before the first call. The local NIC list and the network of an
// address come from the pools' environment.
struct MsgTkEnv {
  std::function<int(const std::string& cidr)> cidr_to_id;
  AbstractNetMessageFactory* factory = nullptr;
  // Receive limit of one answer; the default is the daemon's.
  int recv_timeout_ms = 120000;

  int CidrToId(const std::string& cidr) const;
  AbstractNetMessageFactory* Factory() const;
  static MsgTkEnv& Get();
};

class MsgTk {
 public:
  // A longer list is cut here: each name costs one work and one stream.
  static constexpr size_t kMaxNetworks = 64;

  static ZarnErr SendReq(std::shared_ptr<Node> node, NetMessage* msg, unsigned resp_msg_type, std::string cidrs,
                         MultiWorkQueue* queue);
  // The multi-network send to the master mgr: false, sending nothing, when
  // no client network is configured (`cidrs` empty) or none of the `local`
  // NICs lies in one (`network_of` answers "" for its address), so that the
  // exchange goes over the one mgr connection; else true with SendReq's
  // result in *result.
  static bool FanOutToMgr(const std::shared_ptr<Node>& master, const NetMessage& req, unsigned resp_msg_type,
                          const std::string& cidrs, const std::list<NicAddress>& local,
                          const std::function<std::string(const IpAddr&)>& network_of, MultiWorkQueue* queue,
                          ZarnErr* result);
  // The status dump's records: per node, its conn pool's marked peer
  // addresses, then its sync pool's; one record per address with marks.
  static std::vector<DumpNicStatusData> GetNicStatusData(const std::vector<std::shared_ptr<Node>>& nodes);
  static void PushNicStatus(const std::shared_ptr<Node>& node, std::vector<DumpNicStatusData>& out);
  static void PushNicStatus(const std::shared_ptr<Node>& node, bool is_sync, std::vector<DumpNicStatusData>& out);
  // Networks that hold a local NIC whose state is up.
  static std::set<std::string> GetLocalUpCidrs();
  // Sends `msg` on `sock` and waits up to 3 s for any answer (not decoded);
  // without both buffers, or when the request does not fit `bufin`, it goes
  // through a buffer of its own. The socket stays with the caller.
  static bool SendReqSpecifySock(NetMessage* msg, Socket* sock, char* bufin, unsigned lenin, char* bufout,
                                 unsigned lenout);
};

}  // namespace mc
