// Handlers of the mgr's notices that the sync threads act on at their next
// pass (the osd states changed, publish the capacities, download the pools,
// refresh a node type's NICs) and of its block request of a master switch
// (SetOsdBlockMsg 2157). Only a mgr may send any of them: each notice costs
// a download from the mgr and a block request stalls every writer of an osd;
// another sender is refused with a WARN line and gets no answer. They keep
// no state and reach the coresync thread, the osd store and the
// master-switch job through the environment the application lends (none
// lent: every request is refused). Any worker or UDP thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

class CoreSync;
class MgrGate;
class NetMessageFactory;
class OsdStore;
class SwitchOssMasterJob;

struct MgrNoticeEnv {
  // Who is a mgr; null refuses every sender.
  const MgrGate* gate = nullptr;
  // Asked at each request, as the coresync thread and the job are made
  // after the handlers are lent (`switch_job` is the owner's slot). A notice
  // that finds no coresync thread is acknowledged and changes nothing; a
  // block request without store or job answers RpcSendFailed.
  std::function<CoreSync*()> core_sync;
  const std::unique_ptr<SwitchOssMasterJob>* switch_job = nullptr;
  OsdStore* store = nullptr;
  // Sets the switch mark of the osd's kind (`ec`) in the store; false for an
  // osd the store does not hold. Over `store` in the live environment.
  std::function<bool(uint16_t osd, bool ec)> mark_switching;

  // The one the App lent (ProcessRegistry::mgr_notices); null without one.
  static std::shared_ptr<const MgrNoticeEnv> Current();
};

// The environment over the live objects; any may be null.
std::shared_ptr<MgrNoticeEnv> MakeLiveMgrNoticeEnv(const MgrGate* gate, std::function<CoreSync*()> core_sync,
                                                   const std::unique_ptr<SwitchOssMasterJob>* switch_job,
                                                   OsdStore* store);

// Enters the five handlers in the daemon's factory.
void RegisterMgrNoticeHandlers(NetMessageFactory& f);
