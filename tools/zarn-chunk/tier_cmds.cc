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
#include "tools/zarn-chunk/maint_command.h"

namespace {

int64_t Num(const MaintCall& c, const std::string& k, const std::string& dflt) {
  return strtoll(c.value(k, dflt).c_str(), nullptr, 0);
}

bool Record(const MaintCall& c, ChunkS3Info* s3, ChunkTarget* t) {
  const int64_t bucket = Num(c, "--bucket", "0"), strip = Num(c, "--strip", "0");
  if (bucket <= 0 || strip <= 0 || strip > INT32_MAX) return false;
  s3->s3i.buckets.default_bucket_id = static_cast<uint32_t>(bucket);
  s3->s3i.buckets.second_bucket_id = static_cast<uint32_t>(Num(c, "--second-bucket", "0"));
  s3->s3i.ons3 = 1;
  s3->s3i.strip = static_cast<int32_t>(strip);
  s3->s3i.link = static_cast<int32_t>(Num(c, "--link", "0"));
  s3->s3i.s3size = Num(c, "--s3size", "-1");
  s3->s3off = Num(c, "--s3off", c.value("--tier-off", "0"));
  t->s3 = s3;
  t->stripe_width = Num(c, "--width", "1");
  if (c.values.count("--target")) t->osd = static_cast<uint16_t>(Num(c, "--target", "0"));
  return true;
}

int RunTierRead(MaintCall& c) {
  ChunkTarget t = c.target;
  ChunkS3Info s3;
  const int64_t off = Num(c, "--tier-off", "0"), len = Num(c, "--tier-len", "-1");
  if (!Record(c, &s3, &t) || off < 0 || len <= 0) return 2;
  if (c.flag("--ec-session")) {
    t.read_features |= ReadChunkMsg::kEC;
    t.ec_block_size = static_cast<int32_t>(Num(c, "--block-size", "-1"));
    t.ec_start_index = static_cast<uint32_t>(Num(c, "--start-index", "0"));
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
  fprintf(stderr, "word=%lld bytes=%lld\n", static_cast<long long>(word), static_cast<long long>(got));
  return word == 0 ? 0 : 1;
}

int RunTierWrite(MaintCall& c) {
  ChunkTarget t = c.target;
  ChunkS3Info s3;
  const int64_t off = Num(c, "--tier-off", "0");
  if (!Record(c, &s3, &t) || off < 0 || c.value("--tier-in").empty()) return 2;
  std::ifstream in(c.value("--tier-in"), std::ios::binary);
  if (!in) {
    fprintf(stderr, "cannot read %s\n", c.value("--tier-in").c_str());
    return 1;
  }
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string data = ss.str();
  const int64_t answer = c.client->Write(t, c.chunk, off, data.data(), static_cast<int64_t>(data.size()));
  fprintf(stderr, "answer=%lld\n", static_cast<long long>(answer));
  return answer == static_cast<int64_t>(data.size()) ? 0 : 1;
}

const std::vector<std::string> kRecordOptions = {"--bucket", "--second-bucket", "--strip",
                                                 "--link",   "--s3size",        "--s3off",
                                                 "--width",  "--target",        "--tier-off"};

std::vector<std::string> With(std::vector<std::string> v, const std::vector<std::string>& more) {
  v.insert(v.end(), more.begin(), more.end());
  return v;
}

const MaintCommandRegistrar kTierRead(MaintCommand{
    "tier-read",
    With(kRecordOptions, {"--tier-len", "--tier-out", "--block-size", "--start-index"}),
    {"--ec-session", "--stripe", "--column"},
    RunTierRead,
    "tier-read CHUNK --bucket B --strip S [--second-bucket B2] [--link L] [--s3size N] [--s3off O] [--width W]\n"
    "    [--target OSD|GROUP] [--ec-session --block-size BS [--start-index I] [--stripe] [--column]]\n"
    "    --tier-off O --tier-len N [--tier-out FILE]"});

const MaintCommandRegistrar kTierWrite(MaintCommand{
    "tier-write",
    With(kRecordOptions, {"--tier-in"}),
    {},
    RunTierWrite,
    "tier-write CHUNK --bucket B --strip S [record options as tier-read] --tier-off O --tier-in FILE"});

}  // namespace
