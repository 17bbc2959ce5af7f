#include "cluster/sync/mgr_registration.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/logger.h"
#include "common/storage_tk_osd.h"

namespace {

std::string OsdDir(const std::string& path) { return path.empty() ? MgrRegistration::kUnknownOsdPath : path; }

}  // namespace

bool MgrRegistration::RegisterNode(MgrLink& mgr) {
  std::string text = mgr.MasterMgrText();
  switch (mgr.SendRegistration()) {
    case MgrCall::NoMgr: return false;
    case MgrCall::Ok: ZLOG_INFO(LogTopic::States, "Register Node successfully. mgr={}", text); return true;
    case MgrCall::Failed: break;
  }
  ZLOG_WARN(LogTopic::States, "Failed to register node. mgr={}", text);
  return false;
}

bool MgrRegistration::RegisterOsdMappings(MgrLink& mgr, const ClusterView& view) {
  if (mgr.MasterMgrText().empty()) return false;
  auto osds = view.local_osds ? view.local_osds() : std::vector<std::pair<uint16_t, std::string>>();
  osdRefusalLogged_.resize(osds.size(), false);

  std::vector<OsdPoolPair> pairs;
  pairs.reserve(osds.size());
  for (auto& [id, path] : osds) pairs.push_back({id, StorageTk::ReadPoolIdFile(OsdDir(path), kPoolIdFile)});

  std::vector<ZarnErr> results;
  MgrCall call = mgr.MapOsds(view.local_node_id, pairs, &results);
  if (call == MgrCall::NoMgr) return false;
  if (call == MgrCall::Failed) {
    if (!osdSendFailLogged_) {
      osdSendFailLogged_ = true;
      ZLOG_WARN(LogTopic::General, "Failed to register oss osd. Maybe the mgr node is down. Try again later");
    }
    return false;
  }
  // The walk below pairs every result with its osd; an answer that does not
  // hold exactly one result per osd cannot be paired and is not trusted.
  if (results.size() != pairs.size()) {
    if (!shortAnswerLogged_) {
      shortAnswerLogged_ = true;
      ZLOG_ERR(LogTopic::General, "Refusing osd registration answer. results={} osds={}", results.size(),
               pairs.size());
    }
    return false;
  }

  bool all_ok = true;
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (results[i] != ZarnErr_OK) {
      all_ok = false;
      if (!osdRefusalLogged_[i]) {
        ZLOG_WARN(LogTopic::General, "Failed to register oss osd. Will keep on trying. osd_id={}, err={}",
                  pairs[i].osd, ZarnErrToStr(results[i]));
      }
      osdRefusalLogged_[i] = true;
      continue;
    }
    const std::string& path = osds[i].second;
    if (path.empty()) continue;  // no directory: it has no file of its own
    std::string file = path + "/" + kPoolIdFile;
    if (unlink(file.c_str()) != 0 && errno != ENOENT) {
      ZLOG_WARN(LogTopic::General, "Failed to unlink pool ID file. osd_id={}, sys_err={}", pairs[i].osd,
                strerror(errno));
    }
  }
  if (!all_ok) return false;
  ZLOG_INFO(LogTopic::General, "Register osd successfully");
  return true;
}

bool MgrRegistration::RegisterZoneMappings(MgrLink& mgr, const ClusterView& view) {
  if (mgr.MasterMgrText().empty()) return false;
  auto osds = view.local_osds ? view.local_osds() : std::vector<std::pair<uint16_t, std::string>>();
  bool failed = false;
  for (auto& [id, path] : osds) {
    uint16_t zone = StorageTk::ReadZoneIDFile(OsdDir(path), kZoneIdFile);
    ZarnErr result = ZarnErr_OK;
    MgrCall call = mgr.MapZone(id, zone, &result);
    if (call == MgrCall::NoMgr) return false;
    if (call == MgrCall::Failed) {
      failed = true;
      if (!zoneSendFailLogged_) {
        zoneSendFailLogged_ = true;
        ZLOG_WARN(LogTopic::General, "Failed to register zone. Maybe the mgr node is down. Will keep on trying");
      }
      continue;
    }
    if (result != ZarnErr_OK) {
      failed = true;
      if (!zoneRefusedLogged_) {
        zoneRefusedLogged_ = true;
        ZLOG_WARN(LogTopic::General,
                  "Failed to register zone. Will keep on trying. osd_id={}, zone_id={}, err={}", id, zone,
                  ZarnErrToStr(result));
      }
    }
  }
  if (failed) return false;
  ZLOG_INFO(LogTopic::General, "register zone successfully");
  return true;
}

bool RegisterAndDownload(const std::function<bool()>& registration, const std::function<bool()>& downloads,
                         const std::function<bool(int ms)>& pause) {
  for (;;) {
    if (!registration()) {
      ZLOG_DBG(LogTopic::General, "Registration at mgr failed, retrying");
      if (pause(1000)) return false;
    } else {
      if (downloads()) return true;
      ZLOG_DBG(LogTopic::General, "Download from mgr failed, retrying");
    }
    if (pause(10000)) return false;
  }
}
