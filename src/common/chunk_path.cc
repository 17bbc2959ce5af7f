#include "common/chunk_path.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/assert.h"
#include "common/exceptions.h"
#include "common/storage_tk.h"
#include "common/string_tk.h"

namespace StorageTk {

ZarnErr ValidateEntryId(std::string_view id, bool allowEmpty) {
  if (id.empty()) return allowEmpty ? ZarnErr_OK : ZarnErr_InvalidArgument;
  if (id.size() > kMaxEntryIdLen) return ZarnErr_InvalidArgument;
  if (id == "." || id == "..") return ZarnErr_InvalidArgument;
  if (id.find('/') != std::string_view::npos) return ZarnErr_InvalidArgument;
  if (id.find('\0') != std::string_view::npos) return ZarnErr_InvalidArgument;
  return ZarnErr_OK;
}

ZarnErr ValidateChunkIds(const PathInfo& info, std::string_view chunkId) {
  if (ZarnErr e = ValidateEntryId(info.parentEntryId, true); e != ZarnErr_OK) return e;
  return ValidateEntryId(chunkId);
}

namespace {

// t is the id itself up to 12 characters, else its last 8.
std::string HashSource(const std::string& id) { return id.size() <= 12 ? id : id.substr(id.size() - 8); }

}  // namespace

std::string ChunkHashLevel2(const std::string& parentEntryId) {
  std::string t = HashSource(parentEntryId);
  if (t.size() >= 5) return t.substr(0, t.size() - 4);
  if (t.size() == 4) return "0";
  return t;
}

std::string ChunkHashLevel3(const std::string& parentEntryId) {
  std::string t = HashSource(parentEntryId);
  if (t.size() >= 4) return std::string(1, t[t.size() - 4]);
  return "0";
}

std::string GetFileChunkPath(const PathInfo* info, std::string chunkId) {
  std::string out;
  if (GetFileChunkPath(info, chunkId, out) != ZarnErr_OK) return "";
  return out;
}

ZarnErr GetFileChunkPath(const PathInfo* info, const std::string& chunkId, std::string& filePath) {
  if (info == nullptr || ValidateChunkIds(*info, chunkId) != ZarnErr_OK) {
    return ZarnErr_InvalidArgument;
  }
  const std::string& pe = info->parentEntryId;
  filePath = StringTk::UIntToHexStr(info->ownerId) + "/" + ChunkHashLevel2(pe) + "/" + ChunkHashLevel3(pe) + "/" +
             pe + "/" + chunkId;
  return ZarnErr_OK;
}

ZarnErr GetChunkDirChunkFilePath(const PathInfo* info, const std::string& chunkId, Path& dirPath,
                                 std::string& filePath) {
  if (info == nullptr || ValidateChunkIds(*info, chunkId) != ZarnErr_OK) {
    return ZarnErr_InvalidArgument;
  }
  const std::string& pe = info->parentEntryId;
  // No level can begin with '/' once the ids passed, so the appends below do
  // not throw; a caller's absolute base is fine as well.
  Path dir = dirPath;
  dir /= StringTk::UIntToHexStr(info->ownerId);
  dir /= ChunkHashLevel2(pe);
  dir /= ChunkHashLevel3(pe);
  dir /= pe;
  filePath = dir.pathStr + "/" + chunkId;
  dirPath = std::move(dir);
  return ZarnErr_OK;
}

bool ParseChunkFilePath(const std::string& path, PathInfo& info, std::string& chunkId) {
  std::vector<std::string> pieces;
  StringTk::explode(path, '/', &pieces);
  bool exact = pieces.size() == 5;
  Assert(exact, "");
  if (pieces.size() < 5) return false;
  info.ownerId = StringTk::StrHexToUInt(pieces[0].c_str());
  info.parentEntryId = pieces[3];
  chunkId = pieces[4];
  return exact;
}

void InitHashPaths(Path& base, int count1, int count2) {
  Path last = base;
  last /= StringTk::UIntToHexStr(static_cast<unsigned>(count1 - 1));
  last /= StringTk::UIntToHexStr(static_cast<unsigned>(count2 - 1));
  if (access(last.pathStr.c_str(), F_OK) == 0) return;
  const unsigned mode = 0755;
  for (int i = 0; i < count1; i++) {
    Path l1 = base;
    l1 /= StringTk::UIntToHexStr(static_cast<unsigned>(i));
    if (!CreatePathOnDisk(l1, false, &mode)) {
      throw InvalidConfigException("Unable to create subdir: " + l1.pathStr);
    }
    for (int j = 0; j < count2; j++) {
      Path l2 = l1;
      l2 /= StringTk::UIntToHexStr(static_cast<unsigned>(j));
      if (!CreatePathOnDisk(l2, false, &mode)) {
        throw InvalidConfigException("Unable to create subdir: " + l2.pathStr);
      }
    }
  }
}

namespace {

bool RmDirsRec(const Path& path, size_t k, std::string walk, unsigned keepDepth) {
  walk += path.Element(k - 1);
  if (k < path.NumElements()) {
    if (!RmDirsRec(path, k + 1, walk + "/", keepDepth)) return false;
  }
  if (k > keepDepth) {
    if (rmdir(walk.c_str()) != 0 && errno != ENOENT) return false;
  }
  return true;
}

}  // namespace

bool RmDirsFromDisk(Path& path, unsigned keepDepth) {
  if (path.NumElements() == 0) return true;
  return RmDirsRec(path, 1, path.IsAbsolute() ? "/" : "", keepDepth);
}

}  // namespace StorageTk
