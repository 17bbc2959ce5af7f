// The last-ping handlers' environment bound to the live daemon: the senders
// by the mgr and oss gates and the group maps, the resync jobs an override
// aborts, the peer's node by the osd map and the oss node store. Built by
// the application on the main thread at start-up; the parts outlive the
// environment.
#pragma once

#include <memory>

class ECMapper;
class ECResyncer;
class MgrGate;
class MirrorMapper;
class MirrorResyncer;
class NodeStoreServers;
class OsdMapper;
class OssGate;
class OsdStore;
struct LastPingEnv;

struct LiveLastPingParts {
  OsdStore* store = nullptr;  // null: every question and override fails
  const MgrGate* mgr_gate = nullptr;  // null: no mgr passes
  const OssGate* oss_gate = nullptr;  // null: no oss node passes
  MirrorMapper* mirrors = nullptr;  // null: no mirror partner passes
  ECMapper* ecs = nullptr;  // null: no EC member passes
  OsdMapper* osds = nullptr;  // null, or no node store: no peer node
  NodeStoreServers* oss = nullptr;
  // The application's resync manager slots: the managers are built after
  // this environment, so they are found per request.
  const std::unique_ptr<MirrorResyncer>* mirror_resyncer = nullptr;
  const std::unique_ptr<ECResyncer>* ec_resyncer = nullptr;
};

std::shared_ptr<LastPingEnv> MakeLiveLastPingEnv(const LiveLastPingParts& parts);
