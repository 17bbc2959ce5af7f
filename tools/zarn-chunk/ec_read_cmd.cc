// zarn-chunk ec-read: a client's erasure-coded stripe read through the
// group's master (3019 with 0x1000 | 0x2000), which gathers the range from
// the group and rebuilds what it cannot read. Writes the bytes to --out (or
// stdout) and prints the closing word and the byte count on stderr; exit 0
// only for a complete read.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handlers/chunk/read_chunk_msg.h"
#include "tools/zarn-chunk/maint_command.h"

namespace {

int RunECRead(MaintCall& c) {
  const std::string group = c.value("--group"), bs = c.value("--block-size");
  const int64_t off = strtoll(c.value("--offset", "0").c_str(), nullptr, 0);
  const int64_t len = strtoll(c.value("--len", "-1").c_str(), nullptr, 0);
  if (group.empty() || bs.empty() || off < 0 || len <= 0) return 2;
  ChunkTarget t = c.target;
  t.osd = static_cast<uint16_t>(strtoul(group.c_str(), nullptr, 10));
  t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
  t.ec_block_size = static_cast<int32_t>(strtol(bs.c_str(), nullptr, 0));
  t.ec_start_index = static_cast<uint32_t>(strtoul(c.value("--start-index", "0").c_str(), nullptr, 10));
  std::vector<char> buf(static_cast<size_t>(len));
  int64_t got = 0;
  int64_t word = c.client->Read(t, c.chunk, off, len, buf.data(), &got);
  const std::string out = c.value("--out");
  FILE* f = out.empty() || out == "-" ? stdout : fopen(out.c_str(), "wb");
  if (f == nullptr) {
    fprintf(stderr, "cannot write %s\n", out.c_str());
    return 1;
  }
  fwrite(buf.data(), 1, static_cast<size_t>(got), f);
  if (f != stdout) fclose(f);
  fprintf(stderr, "word=%lld bytes=%lld\n", static_cast<long long>(word), static_cast<long long>(got));
  return word == 0 ? 0 : 1;
}

const MaintCommandRegistrar kECRead(MaintCommand{
    // Its options are parsed by main with those of ec-write and read.
    "ec-read",
    {},
    {},
    RunECRead,
    "ec-read CHUNK --group G --block-size BS [--start-index S] --offset O --len N [--out FILE]"});

}  // namespace
