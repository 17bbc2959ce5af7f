// Storage-layout helpers for the small files of an osd directory and of the
// node's working directories: "format", "osdname", the one-number id files,
// the "lock" file, capacity figures with the operator's overrides, and the
// direct-I/O probe. Free functions, re-entrant; only the name counter is
// process state (one atomic step per name).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "common/zarn_err.h"

namespace StorageTk {

extern std::atomic<uint64_t> idCounter;

// Format file.
bool WriteFormat(const std::string& dir, int version, const std::map<std::string, std::string>* kv);
bool CreateOsdFormatFile(const std::string& dir, int version, const std::map<std::string, std::string>* kv);
bool IsOssFormatFileExists(const std::string& dir);
// Throws InvalidConfigException.
void LoadOssFormatFile(const std::string& dir, int min_version, int max_version, int* version,
                       std::map<std::string, std::string>* out);
std::map<std::string, std::string> LoadAndUpdOssFormatFile(const std::string& dir, int min_version,
                                                           int max_version);

// Osd name.
std::string MakeOsdName(uint64_t counter_value, uint32_t osd_num);
void ReadOsdNameFile(const std::string& dir, std::string* name);
void ReadOrCreateOsdNameFile(const std::string& dir, uint32_t osd_num, std::string* name);

// Number files: DontExist, NoDataAvailable or InvalidArgument, with 0.
std::pair<ZarnErr, uint16_t> ReadNumFromFile16(const std::string& dir, const std::string& file);
std::pair<ZarnErr, uint32_t> ReadNumFromFile32(const std::string& dir, const std::string& file);
// Node ids are 32-bit: the id file is written and compared over 32 bits, so
// an id above 65535 survives a restart. Throws InvalidConfigException.
void CreateNodeIDFile(const std::string& dir, const std::string& file, uint32_t id);
void ReadOsdIDFile(const std::string& dir, const std::string& file, uint16_t* id);
void ReadNodeIDFile(const std::string& dir, const std::string& file, uint32_t* id);
uint16_t ReadZoneIDFile(const std::string& dir, const std::string& file);
uint16_t ReadPoolIdFile(const std::string& dir, const std::string& file);
bool IsSessionFileExists(const std::string& dir);

// Directory lock: an exclusive non-blocking flock on "<dir>/lock" that no
// other process and no other descriptor of this process can take meanwhile.
int WorkingDirLock(const std::string& dir);
void WorkingDirUnlock(int fd);
int CreateAndLockPIDFile(const std::string& path, bool write_pid);
bool UpdLockedPIDFile(int fd);
void UnlockPIDFile(int fd);

// Capacity.
bool OssCapacity(const std::string& dir, uint64_t* total);
bool StatOsdPath(const std::string& dir, int64_t* total, int64_t* free_bytes, int64_t* inodes_total,
                 int64_t* inodes_free);
bool StatOsdPathOverride(const std::string& dir, int64_t* free_bytes, int64_t* inodes_free);

// Probe.
bool CreateDetectDummyFile(const std::string& dir);
int DetectFileSystem(const std::string& dir, void* buf, size_t size);
bool CreateDiskCheckFile(const std::string& dir);

}  // namespace StorageTk
