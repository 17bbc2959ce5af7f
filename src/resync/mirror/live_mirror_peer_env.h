// The resync handlers' environment on the receiving osd's host, bound to
// the live daemon: the sender rules over the maps and the mgr and oss
// gates, the osd store's paths and epochs, the client sessions' open files
// and the mirror resync jobs' figures. Built by the application on the main
// thread before its servers start; the parts outlive the environment.
#pragma once

#include <memory>

class ECMapper;
class MgrGate;
class MirrorMapper;
class MirrorResyncer;
class OssGate;
class OsdStore;
class SessionStore;
struct MirrorPeerEnv;

struct LiveMirrorPeerParts {
  OssGate* oss_gate = nullptr;  // null: no sender passes
  // The application's mgr gate slot, read per request (null or empty: no
  // mgr passes).
  const std::unique_ptr<MgrGate>* mgr_gate = nullptr;
  MirrorMapper* mirrors = nullptr;
  ECMapper* ecs = nullptr;
  OsdStore* store = nullptr;  // null: no local osd
  SessionStore* sessions = nullptr;  // null: no session to close
  // The application's mirror resync manager slot: the manager is built
  // after this environment, so it is found per query.
  const std::unique_ptr<MirrorResyncer>* resyncer = nullptr;
};

std::shared_ptr<MirrorPeerEnv> MakeLiveMirrorPeerEnv(const LiveMirrorPeerParts& parts);
