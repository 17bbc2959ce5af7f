#include "cluster/sync/live_sync_tasks.h"

#include <time.h>

#include <algorithm>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/sync/exceeded_quota_sync.h"
#include "cluster/sync/map_downloads.h"
#include "cluster/sync/mgr_requester.h"
#include "cluster/sync/osd_state_publication.h"
#include "cluster/sync/s3_config_sync.h"
#include "cluster/sync/startup_downloads.h"
#include "cluster/sync/sync_settings.h"
#include "common/config/config.h"
#include "common/logger.h"
#include "net/message/catalogue/cluster_map_resp_msgs.h"
#include "nodes/node_list_msgs.h"
#include "storage/chunk/chunk_store.h"
#include "storage/chunk/session_store.h"
#include "storage/chunk/synced_storage_paths.h"
#include "storage/osd/osd_store.h"

namespace {

constexpr uint32_t kNodeTypeOss = 2;
constexpr uint8_t kReachDown = 2;

bool Contains(const std::list<uint16_t>& ids, uint16_t osd) {
  return std::find(ids.begin(), ids.end(), osd) != ids.end();
}

}  // namespace

bool LiveCoreSyncTasks::RunTask(SyncTask task) {
  // The directory cache is the chunk store's own business: no mgr needed.
  if (task == SyncTask::CacheSweep) {
    ChunkStore* store = p_.sessions != nullptr ? p_.sessions->env().chunk_store : nullptr;
    return store != nullptr && store->cacheSweepAsync();
  }
  MgrRequester* mgr = p_.mgr;
  if (mgr == nullptr) return false;
  switch (task) {
    case SyncTask::S3Configs: S3ConfigSync::UpdateS3Configs(*mgr, *p_.s3); return false;
    case SyncTask::S3BucketState: S3ConfigSync::ReportS3BucketState(*mgr, *p_.s3, p_.node_id); return false;
    case SyncTask::MapDownloads:
      // Each failure is logged; the loop retries at the next interval.
      (void)CoreSync::downloadAndSyncMaps();
      return false;
    case SyncTask::Pools: CoreSync::downloadAndSyncPool(); return false;
    case SyncTask::PublishCapacities:
      if (p_.publish_capacities) p_.publish_capacities();
      return false;
    case SyncTask::ExceedSpaceProjQuota:
      if (p_.over_quota_projects != nullptr)
        // Logged; retried next interval.
        (void)ExceededQuotaSync::UpdateExceedSpaceProjQuotaLists(*mgr, *p_.over_quota_projects);
      return false;
    case SyncTask::MgrNics:
      if (p_.update_mgr_nics) (void)p_.update_mgr_nics();  // retried next interval
      return false;
    case SyncTask::MdsNodes: (void)CoreSync::DownloadAndSyncMdsNodes(); return false;  // retried next interval
    case SyncTask::OssNodes: (void)CoreSync::DownloadAndSyncOssNodes(); return false;  // retried next interval
    case SyncTask::DropIdleConns: (void)CoreSync::dropIdleConns(); return false;  // only the count
    default: return false;
  }
}

bool LiveOsdStateSteps::HasMasterMgr() { return p_.mgr != nullptr && !p_.mgr->MasterMgrText().empty(); }

void LiveOsdStateSteps::MarkAllPend() { p_.states->MarkAllPend(); }

bool LiveOsdStateSteps::Fetch() {
  MgrRequester* mgr = p_.mgr;
  if (mgr == nullptr) return false;
  GetStatesAndMirrorGroupsMsg req;
  req.value = static_cast<int32_t>(kNodeTypeOss);
  auto answer = mgr->Call<GetStatesAndMirrorGroupsRespMsg>(req);
  // Lists of unequal length are refused whole: applying a part would drop
  // the states of the osds it misses.
  if (!answer || !answer->ShapeOk()) return false;
  group_ids_ = answer->groupIds.get();
  masters_ = answer->masters.get();
  slaves_ = answer->slaves.get();
  osd_ids_ = answer->osdIds.get();
  reach_ = answer->reachStates.get();
  consistency_ = answer->consistencyStates.get();
  return true;
}

bool LiveOsdStateSteps::ApplyAndPublish() {
  if (osd_ids_.empty()) ZLOG_INFO(LogTopic::General, "Unexpected condition {}", "osdIDS is null");
  // The mgr's consistency states, before the local decisions replace them.
  const std::list<uint8_t> mgr_states = consistency_;
  ECMapper* ec_mapper = p_.ec;
  MirrorMapper* mirror = p_.mirror;
  OsdStore* store = p_.store;
  // With no osd listed no osd decides: the mirror publication runs and
  // finds nothing to report.
  const bool ec_mode = ec_mapper != nullptr && !osd_ids_.empty() && ec_mapper->IsECOsd(osd_ids_.front());
  std::list<uint16_t> local;
  store->getAllOsdIDs(&local);
  auto partner = [mirror](uint16_t osd) -> uint16_t {
    bool is_master = false;
    return mirror != nullptr ? mirror->peer_osd_id(osd, &is_master) : 0;
  };
  auto abort_ec = [this](uint16_t osd, bool down) {
    if (p_.abort_ec_resync) p_.abort_ec_resync(osd, down);
  };
  auto abort_mirror = [this](uint16_t osd) {
    return p_.abort_running_mirror_resync && p_.abort_running_mirror_resync(osd);
  };

  auto r = reach_.begin();
  for (auto i = osd_ids_.begin(); i != osd_ids_.end() && r != reach_.end(); ++i, ++r) {
    if (*r != kReachDown) continue;
    if (ec_mode) {
      abort_ec(*i, true);
      continue;
    }
    const uint16_t job_osd = Contains(local, *i) ? *i : partner(*i);
    if (abort_mirror(job_osd)) ZLOG_WARN(LogTopic::General, "Abort resync osd_id={} state is down", *i);
  }

  std::list<uint16_t> promoted, warned;
  if (!p_.states->SyncSvrStatesAndGroupInfosByLists(mirror, osd_ids_, reach_, consistency_, group_ids_, masters_,
                                                    slaves_, p_.node_id, promoted, false, published_once_, local,
                                                    nullptr, &warned, ec_mode ? ec_mapper : nullptr))
    return false;
  if (!promoted.empty()) {
    // A new master's path locks must not reuse sequence numbers its old
    // master handed out.
    if (p_.paths != nullptr) p_.paths->RestartSequence(MapDownloads::PathLockSequenceStart(time(nullptr)));
    store->ResetMasterOsdRpcErr(promoted);
  }
  for (uint16_t osd : warned) {
    if (ec_mode) {
      abort_ec(osd, false);
      continue;
    }
    const uint16_t peer = partner(osd);
    if (peer != 0 && Contains(local, peer) && abort_mirror(peer))
      ZLOG_WARN(LogTopic::General, "Abort resync osd_id={} state is warning", osd);
  }
  store->syncMirrorGroupMap(group_ids_, masters_, slaves_);

  OsdStore::OsdStateMap reported, decided;
  OsdStore::fillOsdStateMap(osd_ids_, reach_, consistency_, reported);
  store->DecideResync(reported, decided, published_once_);
  OsdStore::updateOsdStateLists(decided, osd_ids_, reach_, consistency_);

  ReportableOsdRule rule;
  rule.is_local = [&local](uint16_t osd) { return Contains(local, osd); };
  rule.in_down_map = [store](uint16_t osd) { return store->IsOsdInDownMap(osd); };
  rule.any_wait = [store] { return store->osdDownWait().AnyWaiting(); };
  rule.wait_running = [store](uint16_t osd) { return store->osdDownWait().OsdHasTimeout(osd); };
  MgrRequester& mgr = *p_.mgr;
  bool ok;
  if (ec_mode) {
    auto set_back = [store](uint16_t osd, uint8_t state) {
      // False only for an osd gone.
      (void)store->SetState(osd, static_cast<OsdConsistencyState>(state), false, false);
    };
    ok = OsdStatePublication::publishLocalECOsdStateChanges(mgr, osd_ids_, mgr_states, consistency_, rule,
                                                            set_back, published_once_);
  } else {
    ok = OsdStatePublication::publishLocalOsdStateChanges(mgr, osd_ids_, mgr_states, consistency_, rule,
                                                          published_once_);
  }
  ZLOG_DBG(LogTopic::States, "Osd run mode EC={}", ec_mode ? "YES" : "NO");
  // Only against states the mgr accepted: a mark repaired against a view the
  // mgr never took would be undone by its next download.
  if (ok && p_.check_needs_resync) p_.check_needs_resync();
  // Whatever the publication gave: a blocked master whose slave is gone
  // must not wait for a confirmation that cannot come.
  store->CheckLocalOsdNonblockForMirror();
  store->ClearDownOsdSession(osd_ids_, reach_);
  return ok;
}

bool LiveOssStateTasks::TakeRefreshFlag() {
  return core_sync_ != nullptr && core_sync_->TakeOsdExchangeRefresh();
}

bool LiveOssStateTasks::AnyECSwitchInProgress() { return p_.store->AnyECSwitchInProgress(); }

void LiveOssStateTasks::RunExchange(int64_t* last_fetch_ms) {
  CoreSync::downloadAndSyncStandbyGroups();
  CoreSync::DownloadAndSyncECGroups();
  exchange_->updateOsdStatesAndMirrorGroups(last_fetch_ms);
  // Logged; retried next exchange.
  (void)StartupDownloads::SyncMetaMirrorGroups(p_.mgr, p_.meta_mirror, p_.store, p_.states,
                                               p_.config != nullptr ? p_.config->timeout_osd_pending.Val() : 0,
                                               *last_fetch_ms);
}

// The stop sends the report before it closes the mgr's pools; the thread's
// own call when its loop ends then finds it sent.
void LiveOssStateTasks::StopServerSendDownOsd() {
  if (p_.report_down_osd) p_.report_down_osd();
}

LiveSyncThreads MakeLiveSyncThreads(const LiveSyncParts& parts, const Config& c,
                                    const std::array<uint32_t, static_cast<size_t>(SyncTask::kCount)>& intervals,
                                    std::function<void(const std::exception&)> on_failure) {
  LiveSyncThreads t;
  CoreSyncSettings cs = CoreSyncSettingsOf(c);
  cs.interval_ms = intervals;
  t.core_tasks = std::make_unique<LiveCoreSyncTasks>(parts);
  t.core_sync = std::make_unique<CoreSync>(t.core_tasks.get(), std::move(cs));
  t.core_sync->set_nice_delta(-10);

  t.steps = std::make_unique<LiveOsdStateSteps>(parts);
  const Config* config = &c;
  t.exchange =
      std::make_unique<OsdStateExchange>(t.steps.get(), [config] { return config->timeout_osd_pending.Val(); });
  t.oss_tasks = std::make_unique<LiveOssStateTasks>(parts, t.core_sync.get(), t.exchange.get());
  OssStateSyncSettings os = OssStateSyncSettingsOf(c);
  os.on_failure = std::move(on_failure);
  t.oss_state_sync = std::make_unique<OssStateSync>(t.oss_tasks.get(), std::move(os));
  return t;
}
