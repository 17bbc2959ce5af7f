// The live bindings of the master switch and of the capacity report: the
// master-switch job over the store's local osds, the osd store's hook that
// asks the mgr which blocked masters it confirms, and the capacity report
// with its pools refresh to the master mgr over UDP. The application calls
// each once, on the main thread, with objects that outlive what it makes.
#pragma once

#include <functional>
#include <memory>

class AbstractUDPServer;
class CapacityReport;
class Node;
class OsdStore;
class SwitchOssMasterJob;
struct OsdStoreHooks;
struct OsdStoreSources;

// A job with one worker per local osd of `store` (null: none, so one).
std::unique_ptr<SwitchOssMasterJob> MakeSwitchMasterJob(OsdStore* store);

// confirm_switch_masters: the masters the mgr does not confirm, or whose
// block is older than the limit, lose their switching mark in the store.
// `sources` gives the store and the mgr link at each call and `job` the
// owner's slot of the job, which is made after the store.
void AddLiveSwitchMasterHooks(OsdStoreHooks& h, std::function<OsdStoreSources()> sources,
                              const std::unique_ptr<SwitchOssMasterJob>* job);

// The report over `store`'s osd figures (none for a null store); its pools
// refresh goes to `master_mgr()` through `udp` (no mgr: NoMgr; no server:
// Failed).
std::unique_ptr<CapacityReport> MakeLiveCapacityReport(OsdStore* store,
                                                       std::function<std::shared_ptr<Node>()> master_mgr,
                                                       AbstractUDPServer* udp);
