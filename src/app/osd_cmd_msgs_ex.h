// Handlers of the commands on this node's osds: the stat of an osd's file
// system (2031, any peer: read-only figures), and the mgr's add (1127),
// remove (1129), down (1135), up (1137) and unmap (1027). The mgr commands are
// taken only from a mgr address; anything else is refused with a WARN line,
// changes nothing and gets no answer. Each handler logs what it received,
// does its work, logs the outcome and answers exactly once; an exception of
// one request is caught there and answered as a failure.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/disk_hot_plug.h"

class App;
class Config;
class ECMapper;
class MgrGate;
class MgrRequester;
class MirrorMapper;
class NetMessageFactory;
class StandbyMapper;
class StorageNodeOpStats;

// What the handlers work on, lent through the registry
// (ProcessRegistry::osd_cmds); until lent (and after it is withdrawn) every
// command is refused: the stat answers 15 with zeros, the others nothing.
// Any member may be null: a command that needs it fails.
struct OsdCmdEnv {
  // Who is a mgr; null refuses every mgr command.
  const MgrGate* gate = nullptr;
  // The osd store, the osd map, the mgr link and the bringing into service.
  DiskHotPlugEnv plug;
  ECMapper* ec = nullptr;
  MirrorMapper* mirror = nullptr;
  StandbyMapper* standby = nullptr;
  Config* config = nullptr;
  StorageNodeOpStats* op_stats = nullptr;

  static std::shared_ptr<const OsdCmdEnv> Current();
};

// The environment over the live App's objects, its mgr gate and its slot of
// the mgr link: the stores and maps are made before the App lends it and
// deleted after it took it back.
std::shared_ptr<OsdCmdEnv> MakeLiveOsdCmdEnv(App& app, const MgrGate* gate, MgrRequester* const* mgr);

// Enters the handlers in the daemon's factory (part of RegisterServedHandlers).
void RegisterOsdCmdHandlers(NetMessageFactory& factory);

// The space figures of a measured osd scaled by the full ratio, so the space
// above it counts as used: free loses (1 - ratio) x total, total becomes
// ratio x total, both truncated toward zero; free is at least 0.
void ScaleSpaceFigures(double full_ratio, int64_t* size_total, int64_t* size_free);
