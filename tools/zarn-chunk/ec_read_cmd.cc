// zarn-chunk ec-read: a client's erasure-coded stripe read through the
// group's master (3019 with 0x1000 | 0x2000), which gathers the range from
// the group and rebuilds what it cannot read. Writes the bytes to --out (or
// stdout) and prints the closing word (a result code by name) and the byte
// count on stderr; exit 0 only for a complete read.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "handlers/chunk/read_chunk_msg.h"
#include "tools/common/tool_cli.h"
#include "tools/zarn-chunk/maint_command.h"

namespace {

int RunECRead(MaintCall& c) {
  const int64_t off = c.num("--offset", 0), len = c.num("--len", 0);
  ChunkTarget t = c.target;
  t.osd = static_cast<uint16_t>(c.num("--group", 0));
  t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
  t.ec_block_size = static_cast<int32_t>(c.num("--block-size", 0));
  t.ec_start_index = static_cast<uint32_t>(c.num("--start-index", 0));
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
  fprintf(stderr, "word=%s bytes=%lld\n", toolcli::AnswerText(word).c_str(), static_cast<long long>(got));
  return word == 0 ? 0 : 1;
}

using O = MaintOption;

const MaintCommandRegistrar kECRead(MaintCommand{
    "ec-read",
    {{"--group", O::kNumber, "the EC group", true, 0, UINT16_MAX},
     {"--block-size", O::kSize, "the group's block size", true, 1, INT32_MAX},
     {"--start-index", O::kNumber, "the chunk's start index", false, 0, UINT32_MAX},
     {"--offset", O::kSize, "where the range starts (0)"},
     {"--len", O::kSize, "its length", true, 1, 1ll << 30},
     {"--out", O::kText, "the file the bytes go to (standard output by default)"}},
    RunECRead,
    "a stripe read through the EC group's master"});

}  // namespace
