#include "app/disk_hot_plug.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>

#include "cluster/maps/osd_mapper.h"
#include "cluster/sync/mgr_requester.h"
#include "common/exceptions.h"
#include "common/logger.h"
#include "common/storage_tk_osd.h"
#include "net/message/catalogue/osd_cmd_msgs.h"
#include "storage/osd/osd_store.h"

namespace {

bool InOsdMap(const DiskHotPlugEnv& env, uint16_t osd) { return env.osds != nullptr && env.osds->HasOsd(osd); }

MgrRequester* MgrOf(const DiskHotPlugEnv& env) { return env.mgr != nullptr ? *env.mgr : nullptr; }

// The steps inside the exception handler; false with the refusal logged.
bool OpenOsd(const DiskHotPlugEnv& env, uint16_t osd, const std::string& path, HotPlugType type) {
  OsdStore* store = env.store;
  if (store == nullptr) return false;
  const uint32_t node_id = env.node_id ? env.node_id() : 0;
  store->InitNewOsdDir(path);
  // The node id file keeps all 32 bits: a truncated id would give the
  // daemon another identity at its next start.
  StorageTk::CreateNodeIDFile(path, "nodeid", node_id);
  std::string name;
  StorageTk::ReadOrCreateOsdNameFile(path, node_id, &name);
  uint16_t file_osd = 0;
  StorageTk::ReadOsdIDFile(path, "osdid", &file_osd);
  if (file_osd != 0 && name.empty()) {
    ZLOG_WARN(LogTopic::General, "Osd sanity problem. Found osd num ID, but no corresponding osd name. path={}",
              path);
    return false;
  }
  if (type == HotPlugType::kUpOsd && file_osd != osd) {
    ZLOG_WARN(LogTopic::General, "Failed to up osd. Osd isn't match. osd_id={}, cfg_osd_id={}", osd, file_osd);
    return false;
  }
  if (type == HotPlugType::kAddOsd && file_osd != 0 && InOsdMap(env, file_osd)) {
    ZLOG_WARN(LogTopic::General, "The osd is already exists when add osd. cfg_osd_id={}", file_osd);
    return false;
  }
  uint16_t new_osd = 0;
  if (!env.preregister || !env.preregister(path, name, file_osd, &new_osd)) {
    ZLOG_WARN(LogTopic::General, "Failed to preregister at mgr node. path={}", path);
    return false;
  }
  StorageTk::CreateNodeIDFile(path, "osdid", new_osd);
  if (type == HotPlugType::kUpOsd) {
    if (!store->RecoverDownOsd(file_osd)) {
      ZLOG_WARN(LogTopic::General, "Failed to up down osd. osd_id={}", file_osd);
      return false;
    }
  } else if (type == HotPlugType::kAddOsd) {
    bool replaced = false;
    if (!store->AddAndLockOsdDir(new_osd, path, &replaced)) {
      ZLOG_WARN(LogTopic::General, "Failed to create and lock osd dir. path={}, new_osd_id={}", path, new_osd);
      return false;
    }
    if (!DiskHotPlugHelper::RegisterNewOsd(env, path, new_osd)) {
      ZLOG_WARN(LogTopic::General, "Failed to register new osd dir. path={}, new_osd_id={}", path, new_osd);
      store->DeleteAndUnlockOsdDir(new_osd, path, replaced);
      return false;
    }
  }
  store->UpdateOsdUsingSectSize();
  return true;
}

}  // namespace

bool DiskHotPlugHelper::CheckPathValid(std::string& path) {
  std::string norm;
  norm.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !norm.empty() && norm.back() == '/') continue;
    norm.push_back(c);
  }
  if (!norm.empty() && norm.back() == '/') norm.pop_back();
  path = norm;
  if (path.empty()) {
    ZLOG_WARN(LogTopic::General, "Failed to add osd path. The path is NULL");
    return false;
  }
  // A NUL inside would make every system call see a shorter path than the
  // one checked and logged.
  if (path.find('\0') != std::string::npos) {
    ZLOG_WARN(LogTopic::General, "Failed to add osd path. The path holds a NUL byte. path={}", path.c_str());
    return false;
  }
  if (path[0] != '/') {
    ZLOG_WARN(LogTopic::General, "Failed to add osd path. Oss osd directory must be absolute. path={}", path);
    return false;
  }
  if (!StorageTk::IsOssFormatFileExists(path)) {
    ZLOG_WARN(LogTopic::General,
              "Found uninitialized oss osd directory. Initialization has been disabled. path={}", path);
    return false;
  }
  return true;
}

bool DiskHotPlugHelper::StartOsdService(const DiskHotPlugEnv& env, uint16_t osd, std::string path,
                                        HotPlugType type) {
  if (type == HotPlugType::kUpOsd && !InOsdMap(env, osd)) {
    ZLOG_WARN(LogTopic::General, "Osd not in mapper. osd_id={}", osd);
    return false;
  }
  if (!CheckPathValid(path)) return false;
  try {
    return OpenOsd(env, osd, path, type);
  } catch (const InvalidConfigException& e) {
    ZLOG_WARN(LogTopic::General, "Invalid config exception during init osd dir. path={}, err={}", path, e.what());
  } catch (const std::exception& e) {
    ZLOG_WARN(LogTopic::General, "Exception during init osd dir. path={}, err={}", path, e.what());
  }
  return false;
}

bool DiskHotPlugHelper::RegisterNewOsd(const DiskHotPlugEnv& env, const std::string& path, uint16_t osd) {
  RegisterNewOsdMsg req;
  req.node_id = env.node_id ? env.node_id() : 0;
  req.osd_id = osd;
  req.zone_id = StorageTk::ReadZoneIDFile(path, "zoneid");
  req.pool_id = StorageTk::ReadPoolIdFile(path, "poolid");
  MgrRequester* mgr = MgrOf(env);
  if (mgr == nullptr || mgr->MasterMgrText().empty()) {
    ZLOG_WARN(LogTopic::States, "Failed to ref master mgr when register new osd. path={}", path);
    return false;
  }
  std::unique_ptr<RegisterNewOsdRespMsg> resp = mgr->Call<RegisterNewOsdRespMsg>(req);
  if (!resp) {
    ZLOG_WARN(LogTopic::General, "Failed to comm with mgr when register new osd. path={}", path);
    return false;
  }
  if (resp->value != 0) {
    ZLOG_WARN(LogTopic::General, "Mgr rejected to register new osd. path={}", path);
    return false;
  }
  const std::string pool_file = path + "/poolid";
  if (::unlink(pool_file.c_str()) != 0 && errno != ENOENT) {
    ZLOG_WARN(LogTopic::General, "Failed to unlink pool ID file. new_osd_id={}, sys_err={}", osd,
              std::strerror(errno));
  }
  ZLOG_INFO(LogTopic::General, "Register osd successfully. osd_id={}", osd);
  return true;
}
