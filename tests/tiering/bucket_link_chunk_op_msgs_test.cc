#include "tiering/bucket_link_chunk_op_msgs.h"

#include <gtest/gtest.h>

#include <string>

#include "net/message/net_message_header.h"
#include "support/hex_bytes.h"

namespace {

using s3link::BucketLinkChunkOpMsg;
using s3link::BucketLinkChunkOpRespMsg;

// A string field aligned to 4: length, bytes, NUL, zeros to a multiple of 4.
Bytes& Str4(Bytes& b, const std::string& s) {
  size_t start = b.b.size();
  b.str(s);
  while ((b.b.size() - start) % 4 != 0) b.u8(0);
  return b;
}

void Fill(BucketLinkChunkOpMsg& m, uint16_t features) {
  m.header.featureFlags = features;
  m.op = 2;
  m.s3.s3i.buckets.default_bucket_id = 7;
  m.s3.s3i.buckets.second_bucket_id = 9;
  m.s3.s3i.buckets.state = 3;
  m.s3.s3i.buckets.consistency = 0;
  m.s3.s3i.ons3 = 1;
  m.s3.s3i.link = 4;
  m.s3.s3i.strip = 1 << 20;
  m.s3.s3i.key = "ec/k";
  m.s3.s3i.etag = "abc";
  m.s3.s3i.s3size = 4096;
  m.s3.s3off = 1 << 20;
  m.unread_flag = true;
  m.idx = 2;
  m.width = 4;
  m.fsize = 9961472;
  m.osd = 11;
  m.chunk_id = "C-1";
  m.path_info.ownerId = 0x2d;
  m.path_info.parentEntryId = "P";
  m.upload = "up";
  m.put_bid = 8;
  m.partno = 9;
  m.stripe_chunks = 4;
  m.s3_key = "dst";
  m.project_id = 77;
  m.ec_block_size = 4096;
  m.ec_start_index = 1;
}

Bytes SampleBytes(bool project) {
  Bytes b;
  b.u32(2).u32(7).u32(9).u8(3).u8(0).u32(1).u32(4).u32(1 << 20);
  Str4(b, "ec/k");
  Str4(b, "abc");
  b.u64(4096).u64(1 << 20).u8(1).u64(2).u32(4).u64(9961472).u16(11);
  Str4(b, "C-1");
  b.u32(0x2d);
  Str4(b, "P");
  Str4(b, "up");
  b.u32(8).u32(9).u16(4);
  Str4(b, "dst");
  if (project) b.u64(77);
  b.u32(4096).u32(1);
  return b;
}

template <class M>
std::string Payload(const M& m) {
  Encoder measure;
  m.EncodePayload(measure);
  std::string buf(measure.length(), '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return buf;
}

TEST(BucketLinkChunkOpMsg, WireFormByFeatureAndCodeVersion) {
  struct Case {
    const char* name;
    uint16_t features;
    bool prefix;
  };
  const Case cases[] = {
      {"plain", 0, false}, {"project id", 0x4, false}, {"code version", 0x10, true}, {"both", 0x14, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BucketLinkChunkOpMsg m;
    Fill(m, c.features);
    Bytes want;
    if (c.prefix) {
      m.header.msgFlags |= NetMessageHeader::kFlagPrefix;
      m.prefixValue = 1;
      want.u32(1);
    }
    want.b += SampleBytes(c.features & 0x4).b;
    EXPECT_EQ(Payload(m), want.b);

    BucketLinkChunkOpMsg d;
    d.header = m.header;
    ASSERT_TRUE(d.DecodePayload(want.data(), want.b.size()));
    EXPECT_EQ(d.prefixValue, c.prefix ? 1u : 0u);
    EXPECT_EQ(d.project_id, (c.features & 0x4) ? 77u : 0u);
    EXPECT_TRUE(d.unread_flag);
    EXPECT_EQ(d.chunk_id, "C-1");
    EXPECT_EQ(d.path_info.parentEntryId, "P");
    EXPECT_EQ(d.s3.s3off, 1 << 20);
    EXPECT_EQ(d.stripe_chunks, 4);
    EXPECT_EQ(d.ec_start_index, 1u);
    // A payload one byte short fails.
    BucketLinkChunkOpMsg s;
    s.header = m.header;
    EXPECT_FALSE(s.DecodePayload(want.data(), want.b.size() - 1));
  }
}

TEST(BucketLinkChunkOpMsg, Texts) {
  BucketLinkChunkOpMsg m;
  Fill(m, 0x4);
  EXPECT_EQ(
      m.ToStr(),
      "(op=2.C-1 s3i=s3i=(buckets=(7=up/clean 9) ons3=1 link=4 key=ec/k strip=1048576 etag=abc s3size=4096) "
      "s3off=1048576 fsize=9961472 idx=2 osd=11 upload=up put_bid=8 partno=9.4 project_id=77)");
  BucketLinkChunkOpRespMsg r;
  r.err = 25;
  EXPECT_EQ(r.ToStr(), "(err=25 msg=)");
}

TEST(BucketLinkChunkOpRespMsg, WireForm) {
  BucketLinkChunkOpRespMsg r;
  r.need_upload = 1;
  r.err = 0;
  r.osd = 11;
  r.parts.push_back({3, "\"e1\""});
  Bytes want;
  want.u32(1).u32(0).u16(11).str("");
  want.u32(8 + 4 + 4 + 5).u32(1).u32(3).str("\"e1\"");
  EXPECT_EQ(Payload(r), want.b);
  BucketLinkChunkOpRespMsg d;
  ASSERT_TRUE(d.DecodePayload(want.data(), want.b.size()));
  ASSERT_EQ(d.parts.size(), 1u);
  EXPECT_EQ(d.parts[0].part_number, 3);
  EXPECT_EQ(d.parts[0].etag, "\"e1\"");
  EXPECT_EQ(d.osd, 11);
  EXPECT_EQ(d.need_upload, 1);
}

}  // namespace
