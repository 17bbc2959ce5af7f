#include "storage/osd/osd_node_files.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <list>

#include "common/config/i_common_config.h"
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
