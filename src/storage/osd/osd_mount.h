// The devices of standby osds: the mount arguments file names, per osd, the
// device (by file-system uuid), the mount point, the file-system type and the
// mount data. Only the master of a standby group has the device mounted.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/work.h"

class OsdStore;

struct MountData {
  std::string deviceUuid;
  std::string mountPoint;
  std::string fsType;
  // Synchronous writes and directory changes, no access times: 0xc90.
  uint64_t mountFlags = 0;
  std::string mountOptions;
  // Mounted by this daemon.
  bool mounted = false;
};

inline constexpr uint64_t kStandbyMountFlags = 0xc90;

// The entries of the file: "osd|uuid|mount point|fs type|mount data" per
// line; blank and "#" lines are skipped, fields are taken as they stand, the
// first line of an osd wins. Throws InvalidConfigException on a file that
// cannot be read or a line with other than five fields.
class MountDataMapper {
 public:
  explicit MountDataMapper(const std::string& file);
  std::map<uint16_t, MountData>& entries() { return entries_; }

 private:
  std::map<uint16_t, MountData> entries_;
};

// The standby tick's mount step, run on the osd's own queue: applies the
// osd's role with OsdStore::handleOsdStandbyStateChange. No answer. An
// exception is logged here: one osd's device never stops its worker's pool.
class StorageMountWork : public Work {
 public:
  StorageMountWork(OsdStore* store, uint16_t osd, bool become_master)
      : store_(store), osd_(osd), become_master_(become_master) {}
  void Process(char* bufin, uint32_t lenin, char* bufout, uint32_t lenout) override;

 private:
  OsdStore* store_;
  uint16_t osd_;
  bool become_master_;
};
