// The on-disk layout of chunk files: the five-level relative path
// owner/hash2/hash1/parentEntryId/chunkId, its builders and its parser, and the
// one check of the ids that requests carry. The layout is a persistent format.
// Stateless; any thread may call these at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/path.h"
#include "common/zarn_err.h"

// Location of a chunk, carried in chunk requests.
struct PathInfo {
  uint32_t ownerId = 0;
  std::string parentEntryId;
};

namespace StorageTk {

// Longest id accepted: one file-name component.
inline constexpr size_t kMaxEntryIdLen = 255;

// The check every request path runs on a chunk id or entry id before it names
// a file: non-empty (unless `allowEmpty`), at most kMaxEntryIdLen bytes, no
// '/', no NUL, and not "." or "..". InvalidArgument otherwise. An id that
// passes can never move a chunk path out of the chunk directory it is opened
// under.
[[nodiscard]] ZarnErr ValidateEntryId(std::string_view id, bool allowEmpty = false);
// Both ids of one chunk; the parent entry id may be empty (the layout names
// that case).
[[nodiscard]] ZarnErr ValidateChunkIds(const PathInfo& info, std::string_view chunkId);

// The relative chunk file path, levels joined by '/' without normalising.
// Gives the empty text when the ids fail ValidateChunkIds: opening "" under a
// chunk directory fails, so a bad id never reaches another file.
std::string GetFileChunkPath(const PathInfo* info, std::string chunkId);
// The same with the refusal reported.
[[nodiscard]] ZarnErr GetFileChunkPath(const PathInfo* info, const std::string& chunkId, std::string& filePath);
// Appends the four directory levels to `dirPath` and sets `filePath` to
// dirPath + "/" + chunkId. InvalidArgument (nothing changed) for bad ids.
[[nodiscard]] ZarnErr GetChunkDirChunkFilePath(const PathInfo* info, const std::string& chunkId, Path& dirPath,
                                               std::string& filePath);
// The inverse for a path of this layout. True for exactly five levels; other
// counts are reported through Assert, and with fewer than five the outputs
// keep what they held.
bool ParseChunkFilePath(const std::string& path, PathInfo& info, std::string& chunkId);

// The two hash levels of a parent entry id.
std::string ChunkHashLevel2(const std::string& parentEntryId);
std::string ChunkHashLevel3(const std::string& parentEntryId);

// Creates base/0..count1-1/0..count2-1 in upper-case hex unless the last one
// exists. Throws InvalidConfigException "Unable to create subdir: <path>".
void InitHashPaths(Path& base, int count1, int count2);
// Removes the levels of `path` deeper than `keepDepth`, deepest first.
bool RmDirsFromDisk(Path& path, unsigned keepDepth);

}  // namespace StorageTk
