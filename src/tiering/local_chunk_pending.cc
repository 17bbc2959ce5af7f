// Operations whose S3 and share-push steps are not built yet: each answers
// NotSupported (or "nothing local") so that callers keep a refusal path.
#include "tiering/local_chunk.h"

namespace tiering {

ZarnErr LocalChunk::GetRange(int64_t, int64_t, int64_t, bool, bool, bool, ReadFromS3Info*) {
  return ZarnErr_NotSupported;
}
ZarnErr LocalChunk::GetBlock(uint32_t, int64_t, int64_t, bool, bool, bool, char**) {
  return ZarnErr_NotSupported;
}
ZarnErr LocalChunk::GetRangeToBuffer(int64_t, int64_t, int64_t, char**, int64_t&) { return ZarnErr_NotSupported; }
ZarnErr LocalChunk::GetBlockToBuffer(uint32_t, int64_t, int64_t&, char**) { return ZarnErr_NotSupported; }
ZarnErr LocalChunk::GetRealRangeToBuffer(int64_t, int64_t, int64_t, char**, int64_t&, uint32_t, uint16_t, bool,
                                         bool) {
  return ZarnErr_NotSupported;
}
ZarnErr LocalChunk::GetRealRangeToBuffer(int64_t, int64_t, int64_t, char**, int64_t&) {
  return ZarnErr_NotSupported;
}
ZarnErr LocalChunk::RawS3GetToBuffer(const std::string&, int64_t, int64_t, int64_t, char**, uint64_t*) {
  return ZarnErr_NotSupported;
}
ZarnErr LocalChunk::RawS3Head() { return ZarnErr_NotSupported; }
ZarnErr LocalChunk::CheckS3FileChanged(bool&) { return ZarnErr_NotSupported; }
ZarnErr LocalChunk::FlushBufToDisk(const char*, uint64_t, int64_t, struct stat&) { return ZarnErr_NotSupported; }
int64_t LocalChunk::GetHotSize() { return 0; }
ZarnErr LocalChunk::ECResyncBlock(BlockStatus*, bool, char*, int64_t) { return ZarnErr_NotSupported; }
void LocalChunk::MetaBlockSetIOResync(int64_t) {}
void LocalChunk::MetaBlockUnsetIOResync(int64_t, bool) {}
uint16_t LocalChunk::MetaPrepareRecoveryResync(int64_t, uint16_t) { return 256; }

}  // namespace tiering
