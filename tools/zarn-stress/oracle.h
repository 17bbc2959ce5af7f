// The expected state of the stress tool's chunks: what each block may read
// back as, given every write that was acknowledged and every write whose
// outcome is unknown (in flight when the daemon died, or answered with an
// error). Blocks are fixed-size and self-describing: a block written by
// write number `stamp` holds a header naming its chunk, block and stamp and
// bytes derived from the three, so a read tells which write it came from.
// One Oracle per run, shared by the load threads under its own mutex; the
// runner keeps two operations off the same block at once.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace stress {

// What a block read back as: 0 for zeros (never written, or a hole),
// kGarbage for bytes no write of this tool produced there, else the stamp.
constexpr uint64_t kGarbage = ~0ull;
constexpr uint32_t kHeaderBytes = 32;

void FillBlock(char* out, uint32_t block_size, uint32_t chunk, uint32_t block, uint64_t stamp);
uint64_t DecodeBlock(const char* in, uint32_t block_size, uint32_t chunk, uint32_t block);
// A short hash of bytes, for mismatch lines.
uint64_t HashBytes(const char* p, size_t n);

struct Shape {
  uint32_t chunks = 16;
  uint32_t blocks = 64;  // per chunk
  uint32_t block_size = 4096;
  std::string prefix = "ST";
  bool operator==(const Shape&) const = default;
};

struct BlockState {
  uint64_t acked = 0;  // the last acknowledged write
  std::vector<uint64_t> maybe;  // later writes that may or may not have landed
  uint64_t max_issued = 0;  // the newest write ever sent here
};

enum class Verdict { kOk, kStale, kLost, kNeverWritten };

class Oracle {
 public:
  explicit Oracle(const Shape& shape);

  const Shape& shape() const { return shape_; }
  std::string ChunkId(uint32_t chunk) const { return shape_.prefix + "-" + std::to_string(chunk); }
  uint64_t NextStamp();

  // A write of blocks [first, first + n) of `chunk` with `stamp` goes out.
  void Sent(uint32_t chunk, uint32_t first, uint32_t n, uint64_t stamp);
  // Its answer: acknowledged, or unknown (error, lost connection).
  void Acked(uint32_t chunk, uint32_t first, uint32_t n, uint64_t stamp);
  void Unknown(uint32_t chunk, uint32_t first, uint32_t n, uint64_t stamp);

  // Judges what a block read back as. `strict`: only the acknowledged write
  // or one in doubt is right (durable); otherwise any older write of this
  // block passes as stale (buffered), and only bytes never written fail.
  // A passing block's state becomes what was read.
  Verdict Check(uint32_t chunk, uint32_t block, uint64_t found, bool strict);
  BlockState State(uint32_t chunk, uint32_t block) const;

  // Text file: one header line, then one line per block ever written.
  bool Save(const std::string& path, std::string* err) const;
  static std::unique_ptr<Oracle> Load(const std::string& path, std::string* err);
  uint64_t next_stamp() const;
  void set_seed(uint64_t s) { seed_ = s; }
  uint64_t seed() const { return seed_; }

 private:
  BlockState& At(uint32_t chunk, uint32_t block) { return blocks_[chunk * shape_.blocks + block]; }

  Shape shape_;
  uint64_t seed_ = 0;
  mutable std::mutex mu_;
  uint64_t next_stamp_ = 1;
  std::vector<BlockState> blocks_;
};

}  // namespace stress
