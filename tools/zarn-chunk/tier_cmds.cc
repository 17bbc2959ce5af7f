// zarn-chunk tier-read / tier-write: reads and writes of a chunk tiered to
// S3, with the chunk's S3 record (default bucket, strip, object size, the
// S3 offset of the range, link) in the full layout, and for reads the
// erasure-coded bits: --ec-session (0x1000; --target is then the group id),
// --stripe (0x2000, a client's stripe read through the master), --column
// (0x8, one osd's own block, the target an osd id), the layout values
// --block-size and --start-index, and --width (the stripe width behind the
// chunk's end of file). tier-read writes the bytes to --tier-out (or
// stdout); both print the closing word or answer on stderr and exit 0 only
// for success.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "handlers/chunk/read_chunk_msg.h"
#include "tools/common/tool_cli.h"
#include "tools/zarn-chunk/maint_command.h"

namespace {

void Record(const MaintCall& c, ChunkS3Info* s3, ChunkTarget* t) {
  s3->s3i.buckets.default_bucket_id = static_cast<uint32_t>(c.num("--bucket", 0));
  s3->s3i.buckets.second_bucket_id = static_cast<uint32_t>(c.num("--second-bucket", 0));
  s3->s3i.ons3 = 1;
  s3->s3i.strip = static_cast<int32_t>(c.num("--strip", 0));
  s3->s3i.link = static_cast<int32_t>(c.num("--link", 0));
  s3->s3i.s3size = c.num("--s3size", -1);
  s3->s3off = c.num("--s3off", c.num("--tier-off", 0));
  t->s3 = s3;
  t->stripe_width = c.num("--width", 1);
  if (c.has("--target")) t->osd = static_cast<uint16_t>(c.num("--target", 0));
}

int RunTierRead(MaintCall& c) {
  ChunkTarget t = c.target;
  ChunkS3Info s3;
  const int64_t off = c.num("--tier-off", 0), len = c.num("--tier-len", 0);
  Record(c, &s3, &t);
  if (c.flag("--ec-session")) {
    t.read_features |= ReadChunkMsg::kEC;
    t.ec_block_size = static_cast<int32_t>(c.num("--block-size", -1));
    t.ec_start_index = static_cast<uint32_t>(c.num("--start-index", 0));
  }
  if (c.flag("--stripe")) t.read_features |= ReadChunkMsg::kStripe;
  if (c.flag("--column")) t.read_features |= ReadChunkMsg::kSecondCopy;
  std::vector<char> buf(static_cast<size_t>(len));
  int64_t got = 0;
  const int64_t word = c.client->Read(t, c.chunk, off, len, buf.data(), &got);
  const std::string out = c.value("--tier-out");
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

int RunTierWrite(MaintCall& c) {
  ChunkTarget t = c.target;
  ChunkS3Info s3;
  const int64_t off = c.num("--tier-off", 0);
  Record(c, &s3, &t);
  std::ifstream in(c.value("--tier-in"), std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", c.value("--tier-in").c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  const int64_t answer = c.client->Write(t, c.chunk, off, data.data(), static_cast<int64_t>(data.size()));
  fprintf(stderr, "answer=%s\n", toolcli::AnswerText(answer).c_str());
  return answer == static_cast<int64_t>(data.size()) ? 0 : 1;
}

using O = MaintOption;

const std::vector<O> kRecordOptions = {
    {"--bucket", O::kNumber, "the default bucket", true, 1, UINT32_MAX},
    {"--second-bucket", O::kNumber, "the second bucket", false, 0, UINT32_MAX},
    {"--strip", O::kSize, "the strip size", true, 1, INT32_MAX},
    {"--link", O::kNumber, "the link", false, INT32_MIN, INT32_MAX},
    {"--s3size", O::kSize, "the object size (-1: unknown)", false, -1},
    {"--s3off", O::kSize, "the S3 offset of the range (--tier-off by default)"},
    {"--width", O::kNumber, "the stripe width behind the end of file (1)", false, INT64_MIN},
    {"--target", O::kNumber, "the osd or group id the request names", false, 0, UINT16_MAX},
    {"--tier-off", O::kSize, "the chunk offset of the range (0)"},
};

std::vector<O> With(std::vector<O> v, const std::vector<O>& more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

const MaintCommandRegistrar kTierRead(MaintCommand{
    "tier-read",
    With(kRecordOptions,
         {{"--tier-len", O::kSize, "the length of the range", true, 1, 1ll << 30},
          {"--tier-out", O::kText, "the file the bytes go to (standard output by default)"},
          {"--block-size", O::kSize, "with --ec-session: the block size"},
          {"--start-index", O::kNumber, "with --ec-session: the start index", false, 0, UINT32_MAX},
          {"--ec-session", O::kFlag, "the EC bit (0x1000): --target is the group"},
          {"--stripe", O::kFlag, "a client's stripe read through the master (0x2000)"},
          {"--column", O::kFlag, "one osd's own block (0x8)"}}),
    RunTierRead, "a read of a chunk tiered to S3, with its S3 record"});

const MaintCommandRegistrar kTierWrite(MaintCommand{
    "tier-write", With(kRecordOptions, {{"--tier-in", O::kText, "the file whose bytes are written", true}}),
    RunTierWrite, "a write of a chunk tiered to S3, with its S3 record"});

}  // namespace
