// Directory and mount helpers over the Linux directory calls: create every
// level of a path, remove and rename trees, read directories while skipping
// non-chunk entries, and find the mount that holds a path. Stateless; any
// thread may call them at once. Failures come back as results, never thrown.
// StorageTk is a namespace so the osd-directory helpers can join it elsewhere.
#pragma once

#include <dirent.h>

#include <functional>
#include <istream>
#include <list>
#include <string>
#include <utility>

#include "common/path.h"
#include "common/zarn_err.h"

struct Mount {
  std::string device;
  std::string mountPoint;  // octal escapes of the mount table decoded
  std::string fsType;
};

namespace StorageTk {

// Entry name that the filtered readers skip when asked to.
inline constexpr const char kReservedIdsName[] = "#zids#";
// The mount table that FindMountForPath reads unless told otherwise.
inline constexpr const char kSelfMountsPath[] = "/proc/self/mounts";

// Creates every missing level of `path` (mode 0755 when `mode` is null, reduced
// by the umask). A level that exists already keeps its mode, except that the
// last level loses the bits that `mode` does not grant: an existing directory
// is never widened.
bool CreatePathOnDisk(const Path& path, bool excludeLastElement, const unsigned* mode);
// The same relative to `dirFd`; here every existing level is narrowed so.
bool CreatePathOnDisk(int dirFd, const Path& path, bool excludeLastElement, const unsigned* mode);
// Removes the tree under and including `path`; symbolic links are removed,
// never followed.
bool RmDirRec(const std::string& path);
bool RenameDirRec(const std::string& from, const std::string& to);
std::string GetPathDirname(const std::string& path);
std::string GetPathBasename(const std::string& path);

// Next entry that is not ".", ".." or "#zids#"; null at the end or on error
// (errno tells them apart: 0 at the end).
struct dirent* ReaddirFiltered(DIR* dir);
struct dirent* ReaddirFilteredEx(DIR* dir, bool skipDots, bool skipReservedIds);
// Calls `add` with every name of `dir` but "." and ".." ("#zids#" included);
// 0 after the last one, else the error number of the read that failed.
int ForEachDirName(DIR* dir, const std::function<void(const char* name)>& add);
// Appends every name but "." and ".." ("#zids#" included); DontExist when the
// directory cannot be opened.
ZarnErr ReadDirFiltered(const char* path, std::list<std::string>* names);

// The mount-table entry whose mount point is the longest whole-level prefix
// of the resolved `path`. `mountTablePath` is the seam tests point elsewhere.
std::pair<bool, Mount> FindMountForPath(const std::string& path,
                                        const std::string& mountTablePath = kSelfMountsPath);
std::pair<bool, Mount> FindLongestMountedPrefix(const std::string& path, std::istream& mountTable);
// Decodes the \ooo escapes of a mount-table field in one left-to-right pass.
std::string DecodeMountField(const std::string& field);

}  // namespace StorageTk
