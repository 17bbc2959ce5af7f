#include "oracle.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace stress {

namespace {

// Block header, little-endian: u64 magic, u32 chunk, u32 block, u64 stamp,
// u64 mix of the three (so a header copied to another place does not pass).
constexpr uint64_t kMagic = 0x317373657274737aull;  // "zstress1"

uint64_t Mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

uint64_t Key(uint32_t chunk, uint32_t block, uint64_t stamp) {
  return Mix(stamp * 0x9e3779b97f4a7c15ull ^ (static_cast<uint64_t>(chunk) << 32 | block));
}

}  // namespace

void FillBlock(char* out, uint32_t block_size, uint32_t chunk, uint32_t block, uint64_t stamp) {
  uint64_t key = Key(chunk, block, stamp);
  std::memcpy(out, &kMagic, 8);
  std::memcpy(out + 8, &chunk, 4);
  std::memcpy(out + 12, &block, 4);
  std::memcpy(out + 16, &stamp, 8);
  std::memcpy(out + 24, &key, 8);
  uint64_t x = key | 1;
  for (uint32_t i = kHeaderBytes; i < block_size; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out + i, &x, std::min<uint32_t>(8, block_size - i));
  }
}

uint64_t DecodeBlock(const char* in, uint32_t block_size, uint32_t chunk, uint32_t block) {
  if (std::all_of(in, in + block_size, [](char c) { return c == 0; })) return 0;
  uint64_t magic, stamp;
  uint32_t c, b;
  std::memcpy(&magic, in, 8);
  std::memcpy(&c, in + 8, 4);
  std::memcpy(&b, in + 12, 4);
  std::memcpy(&stamp, in + 16, 8);
  if (magic != kMagic || c != chunk || b != block || stamp == 0 || stamp == kGarbage) return kGarbage;
  std::vector<char> want(block_size);
  FillBlock(want.data(), block_size, chunk, block, stamp);
  return std::memcmp(want.data(), in, block_size) == 0 ? stamp : kGarbage;
}

uint64_t HashBytes(const char* p, size_t n) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < n; i++) h = (h ^ static_cast<unsigned char>(p[i])) * 0x100000001b3ull;
  return h;
}

Oracle::Oracle(const Shape& shape) : shape_(shape), blocks_(static_cast<size_t>(shape.chunks) * shape.blocks) {}

uint64_t Oracle::NextStamp() {
  std::lock_guard lk(mu_);
  return next_stamp_++;
}

uint64_t Oracle::next_stamp() const {
  std::lock_guard lk(mu_);
  return next_stamp_;
}

void Oracle::Sent(uint32_t chunk, uint32_t first, uint32_t n, uint64_t stamp) {
  std::lock_guard lk(mu_);
  for (uint32_t b = first; b < first + n; b++) At(chunk, b).max_issued = std::max(At(chunk, b).max_issued, stamp);
}

void Oracle::Acked(uint32_t chunk, uint32_t first, uint32_t n, uint64_t stamp) {
  std::lock_guard lk(mu_);
  for (uint32_t b = first; b < first + n; b++) {
    At(chunk, b).acked = stamp;
    At(chunk, b).maybe.clear();
  }
}

void Oracle::Unknown(uint32_t chunk, uint32_t first, uint32_t n, uint64_t stamp) {
  std::lock_guard lk(mu_);
  for (uint32_t b = first; b < first + n; b++) At(chunk, b).maybe.push_back(stamp);
}

Verdict Oracle::Check(uint32_t chunk, uint32_t block, uint64_t found, bool strict) {
  std::lock_guard lk(mu_);
  BlockState& s = At(chunk, block);
  if (found == kGarbage || found > s.max_issued) return Verdict::kNeverWritten;
  bool allowed = found == s.acked || std::find(s.maybe.begin(), s.maybe.end(), found) != s.maybe.end();
  Verdict v = Verdict::kOk;
  if (!allowed) {
    // Newer than the acknowledged write yet not in doubt: no such write exists.
    if (found > s.acked) return Verdict::kNeverWritten;
    if (strict) return Verdict::kLost;
    v = Verdict::kStale;
  }
  // Nothing is in flight while a block is read: what it holds now is final.
  s.acked = found;
  s.maybe.clear();
  return v;
}

BlockState Oracle::State(uint32_t chunk, uint32_t block) const {
  std::lock_guard lk(mu_);
  return blocks_[chunk * shape_.blocks + block];
}

bool Oracle::Save(const std::string& path, std::string* err) const {
  std::lock_guard lk(mu_);
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << "zarn-stress-oracle 1 chunks=" << shape_.chunks << " blocks=" << shape_.blocks
        << " block_size=" << shape_.block_size << " prefix=" << shape_.prefix << " next_stamp=" << next_stamp_
        << " seed=" << seed_ << "\n";
    for (uint32_t c = 0; c < shape_.chunks; c++) {
      for (uint32_t b = 0; b < shape_.blocks; b++) {
        const BlockState& s = blocks_[c * shape_.blocks + b];
        if (s.max_issued == 0) continue;
        out << c << ' ' << b << ' ' << s.acked << ' ' << s.max_issued << ' ';
        if (s.maybe.empty()) out << '-';
        for (size_t i = 0; i < s.maybe.size(); i++) out << (i ? "," : "") << s.maybe[i];
        out << "\n";
      }
    }
    out.flush();
    if (!out) {
      *err = "cannot write " + tmp;
      return false;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    *err = "cannot rename " + tmp + " to " + path;
    return false;
  }
  return true;
}

std::unique_ptr<Oracle> Oracle::Load(const std::string& path, std::string* err) {
  std::ifstream in(path);
  if (!in) {
    *err = "cannot read " + path;
    return nullptr;
  }
  std::string line;
  std::getline(in, line);
  std::istringstream head(line);
  std::string magic, version;
  head >> magic >> version;
  if (magic != "zarn-stress-oracle" || version != "1") {
    *err = path + ": not a stress oracle file";
    return nullptr;
  }
  Shape shape;
  uint64_t next = 0, seed = 0;
  std::string kv;
  while (head >> kv) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
    if (k == "chunks")
      shape.chunks = static_cast<uint32_t>(std::stoul(v));
    else if (k == "blocks")
      shape.blocks = static_cast<uint32_t>(std::stoul(v));
    else if (k == "block_size")
      shape.block_size = static_cast<uint32_t>(std::stoul(v));
    else if (k == "prefix")
      shape.prefix = v;
    else if (k == "next_stamp")
      next = std::stoull(v);
    else if (k == "seed")
      seed = std::stoull(v);
  }
  if (shape.chunks == 0 || shape.blocks == 0 || shape.block_size < kHeaderBytes || next == 0) {
    *err = path + ": bad header";
    return nullptr;
  }
  auto o = std::make_unique<Oracle>(shape);
  o->next_stamp_ = next;
  o->seed_ = seed;
  int lineno = 1;
  while (std::getline(in, line)) {
    lineno++;
    if (line.empty()) continue;
    std::istringstream ls(line);
    uint32_t c, b;
    BlockState s;
    std::string maybe;
    if (!(ls >> c >> b >> s.acked >> s.max_issued >> maybe) || c >= shape.chunks || b >= shape.blocks) {
      *err = path + ":" + std::to_string(lineno) + ": bad block line";
      return nullptr;
    }
    if (maybe != "-") {
      std::istringstream ms(maybe);
      std::string one;
      while (std::getline(ms, one, ',')) s.maybe.push_back(std::stoull(one));
    }
    o->At(c, b) = std::move(s);
  }
  return o;
}

}  // namespace stress
