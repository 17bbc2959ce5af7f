// The daemon's link to the master mgr: sends the registration and download
// requests with the request library (120 s receive time-out) to the node the
// lookup function names. The application owns one for the life of the
// process; any thread may call it (no state besides the lookup function).
#pragma once

#include <functional>
#include <memory>

#include "cluster/sync/mgr_link.h"
#include "cluster/sync/mgr_requester.h"

class Node;
class NetMessage;

class AppMgrLink : public MgrLink, public MgrRequester {
 public:
  using MasterFn = std::function<std::shared_ptr<Node>()>;
  explicit AppMgrLink(MasterFn master) : master_(std::move(master)) {}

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

 private:
  // One exchange; `take` reads the decoded answer while its buffer lives and
  // returns false for an answer of the wrong class or shape.
  MgrCall exchange(NetMessage* req, uint16_t resp_op, const std::function<bool(NetMessage*)>& take);

  MasterFn master_;
};
