// The exchanges with the master mgr that registration and the downloads
// make, behind one interface: the daemon's implementation sends them through
// the request library and the UDP server; tests put a scripted mgr in its
// place. Each call looks the master mgr up itself. An implementation is
// called from the start-up, coresync and osd-state threads at once and must
// be safe for that.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cluster/maps/ec_group.h"
#include "cluster/maps/map_osds_msgs.h"
#include "cluster/maps/pool.h"
#include "common/zarn_err.h"

class Node;

// How one exchange ended: no master mgr known (the lookup logged why), the
// request got no usable answer, or an answer arrived.
enum class [[nodiscard]] MgrCall{NoMgr, Failed, Ok};

class MgrLink {
 public:
  virtual ~MgrLink() = default;

  // The master mgr for log lines ("mgr.<name>.<id>"); empty when none.
  virtual std::string MasterMgrText() = 0;

  // The node's registration heartbeat, sent as an acknowledged datagram (up
  // to 4 sends, 1000 ms each). Failed: not acknowledged; the implementation
  // has already cleared the mgr's reachable mark.
  virtual MgrCall SendRegistration() = 0;
  // MapOsdsMsg; on Ok `results` holds the answer's list as it came.
  virtual MgrCall MapOsds(uint32_t node_id, const std::vector<OsdPoolPair>& pairs,
                          std::vector<ZarnErr>* results) = 0;
  // MapZonesMsg for one osd; on Ok `result` is the mgr's verdict.
  virtual MgrCall MapZone(uint16_t osd, uint16_t zone, ZarnErr* result) = 0;

  // The downloads; on Ok the outputs hold the answer's lists in its order,
  // on anything else they are untouched.
  virtual MgrCall FetchOsdMappings(std::list<uint16_t>* osds, std::list<uint32_t>* nodes) = 0;
  virtual MgrCall FetchMirrorGroups(std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                                    std::list<uint16_t>* slaves) = 0;
  virtual MgrCall FetchStandbyGroups(std::list<uint16_t>* ids, std::list<uint16_t>* masters,
                                     std::list<uint16_t>* standbys) = 0;
  virtual MgrCall FetchECGroups(std::list<uint16_t>* ids, std::list<ECGroup>* groups) = 0;
  virtual MgrCall FetchPools(std::vector<std::shared_ptr<Pool>>* pools) = 0;
  // The nodes of one type (oss 2, mds 1), with the root (master) id and its
  // mirrored flag; `err` (when given) takes the transport's error on Failed.
  virtual MgrCall FetchNodes(uint32_t type, std::vector<std::shared_ptr<Node>>* nodes, uint32_t* root_id,
                             bool* mirrored, ZarnErr* err) = 0;
  // One page of a node list: at most `max_count` nodes after the node id
  // `offset`, asked with `features` (the paging bit included); `last` takes
  // the answer's last-page mark. `quiet` keeps a failure out of the log.
  virtual MgrCall FetchNodesPage(uint32_t /*type*/, uint16_t /*features*/, uint32_t /*offset*/,
                                 uint32_t /*max_count*/, bool /*quiet*/,
                                 std::vector<std::shared_ptr<Node>>* /*nodes*/, bool* /*last*/, ZarnErr* err) {
    if (err != nullptr) *err = ZarnErr_NotSupported;
    return MgrCall::Failed;
  }
};
