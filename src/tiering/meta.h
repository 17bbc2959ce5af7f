// The persisted record of one tiered chunk on one osd: flags, the valid S3
// length, sizes, project id, the erasure-coded layout values and the block
// map. Owned by its tiering::LocalChunk, which guards the fields with its
// meta lock (structure of the map, flags, s3valid, the layout values) and
// each block's status with the block's own mutex; the words that are read
// without a lock (flags, s3chunk_size, project_id, exported) are atomics.
//
// Stored value in cf_chunk_state, little-endian, fixed width, no tags:
//   i64 version (2), u64 flags, i64 s3valid, u32 n,
//   n x (u32 block index, u8 status; filling (4) is stored as erased (1)),
//   i64 exported, i64 block_size, i64 s3chunk_size, u64 project_id,
//   i64 ec_block_size, u32 ec_start_index, i64 ec_eof
// = 80 + 5n bytes. Fields read past the end of a value become 0 and fail the
// decode; bytes after the last field are ignored.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

class Encoder;
class Decoder;

namespace tiering::details {

struct Meta {
  // The flag values of `flags`.
  static constexpr uint64_t kNeedUpload = 1;
  static constexpr uint64_t kDirty = 2;
  static constexpr int64_t kVersion = 2;
  static constexpr uint32_t kFixedBytes = 80;
  static constexpr uint32_t kEntryBytes = 5;

  struct BlockStatus {
    // Statuses (a set of flag values).
    static constexpr uint8_t kEmpty = 0;
    static constexpr uint8_t kErased = 1;
    static constexpr uint8_t kDirtyBit = 2;
    static constexpr uint8_t kFilling = 4;
    static constexpr uint8_t kFilled = 8;
    static constexpr uint8_t kFilledDirty = 10;
    static constexpr uint8_t kIoResync = 16;

    uint32_t i = 0;
    // Changed under `mu`; the record's encoder reads it without `mu`.
    std::atomic<uint8_t> flags{kEmpty};
    std::mutex mu;
    std::condition_variable cv;

    // Claims the block for fetching, under `mu`: (fill, wait). A block in
    // io-resync is taken over when forced or when `osd_is_master` (asked
    // only then, still under `mu`) says this osd masters its EC group.
    std::pair<bool, bool> TrySetFilling(bool force, const std::function<bool()>& osd_is_master);
    // "(i={} flags={})".
    std::string ToStr() const;
  };

  std::string key;  // "{eid}_{osd}", the store key; never stored in the value
  int64_t version = kVersion;
  std::atomic<uint64_t> flags{0};
  int64_t s3valid = -1;
  std::atomic<int64_t> s3chunk_size{-1};
  int64_t block_size = -1;
  std::atomic<int64_t> exported{0};
  std::atomic<uint64_t> project_id{0};
  int64_t ec_block_size = 0;
  uint32_t ec_start_index = 0;
  int64_t ec_eof = -1;
  std::map<uint32_t, std::unique_ptr<BlockStatus>> bmap;

  static void Encode(const Meta* m, Encoder& enc);
  // Clears the map first; leaves `key` alone.
  static void Encode(Meta* m, Decoder& dec);

  // The stored value; empty when the encoder failed.
  std::string Pack() const;
  // False (fields decoded so far kept, the rest 0) for a short value.
  bool Unpack(const std::string& value);

  // "0=8 1=10 5=1 " for blocks 0, 1, 5 with statuses 8, 10, 1.
  std::string BlockMapToStr() const;
  // Start values of every field but the key, the block size and the three
  // layout values.
  void Reset();
};

}  // namespace tiering::details
