#include "storage/osd/osd_node_files.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <list>

#include "common/config/i_common_config.h"
#include "common/exceptions.h"
#include "common/logger.h"
#include "common/storage_tk_osd.h"
#include "storage/osd/osd_store.h"

void ReadNodeIdentity(OsdStore& store, std::string* name, uint32_t* id) {
  const std::string& first = store.FirstOsdPath();
  std::string name_file = first.empty() ? std::string("nodename") : first + "/nodename";
  if (access(name_file.c_str(), F_OK) == 0) {
    std::list<std::string> lines;
    ICommonConfig::LoadFileToStrings(name_file.c_str(), lines);
    if (!lines.empty()) *name = lines.front();
  }
  if (name->empty()) {
    utsname u;
    if (uname(&u) == 0) *name = u.nodename;
  }
  StorageTk::ReadNodeIDFile(first, "nodeid", id);
}

void WriteMissingNodeIdFiles(OsdStore& store, uint32_t id) {
  for (const auto& dir : store.OsdDirs()) {
    std::string path = dir + "/nodeid";
    if (access(path.c_str(), F_OK) == 0) continue;
    StorageTk::CreateNodeIDFile(dir, "nodeid", id);
  }
}

bool RegisterOsdDirs(OsdStore& store, uint32_t node_id, const ReserveOsdFn& reserve) {
  for (const std::string& dir : store.OsdDirs()) {
    std::string string_id;
    StorageTk::ReadOrCreateOsdNameFile(dir, node_id, &string_id);
    uint16_t osd_id = 0;
    StorageTk::ReadOsdIDFile(dir, "osdid", &osd_id);
    if (osd_id != 0 && string_id.empty()) {
      ZLOG_ERR(LogTopic::General, "Osd sanity problem. Found osd, but no corresponding. string_id={}", dir);
      return false;
    }
    uint16_t new_id = 0;
    if (!reserve(dir, string_id, osd_id, &new_id)) return false;
    if (osd_id == 0) {
      ZLOG_INFO(LogTopic::General, "Retrieved new osd id. {} -> {}", string_id, new_id);
      try {
        StorageTk::CreateNodeIDFile(dir, "osdid", new_id);
      } catch (const InvalidConfigException&) {
        throw InvalidConfigException("Unable to create file for storage osd ID " + std::to_string(new_id));
      }
    }
    // The osd serves under the id the mgr answered, whatever the file holds.
    std::string old_path;
    bool replaced = false;
    if (!store.addOsdDir(new_id, dir, &old_path, &replaced)) return false;
  }
  return true;
}
