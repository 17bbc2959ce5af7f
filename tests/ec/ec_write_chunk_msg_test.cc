// Byte fixtures of the EC write request: the plain layout and every
// optional group in its fixed order written by hand, decoded back, cut at
// every length, and buffer lists at and past the limit.
#include "ec/ec_write_chunk_msg.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/message/request_msgs.h"
#include "support/hex_bytes.h"

namespace {

// String fields are aligned to 4 from their length word.
Bytes& Str4(Bytes& w, const std::string& s) {
  const size_t start = w.b.size();
  w.str(s);
  while ((w.b.size() - start) % 4) w.u8(0);
  return w;
}

std::string Payload(const NetMessage& m) {
  Encoder meas;
  m.EncodePayload(meas);
  std::string buf(meas.length(), '\0');
  Encoder e(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(e);
  EXPECT_FALSE(e.Failed());
  return buf;
}

std::unique_ptr<ECWriteChunkMsg> Decode(const std::string& wire, uint16_t features, uint8_t msg_flags, bool* ok) {
  auto m = std::make_unique<ECWriteChunkMsg>();
  m->header.featureFlags = features;
  m->header.msgFlags = msg_flags;
  *ok = m->DecodePayload(wire.data(), wire.size());
  return m;
}

std::unique_ptr<ECWriteChunkMsg> Sample(uint16_t features) {
  auto p = std::make_unique<ECWriteChunkMsg>();
  ECWriteChunkMsg& m = *p;
  m.header.featureFlags = features;
  m.session_id = 0x11;
  m.fh = "ab#c9";
  m.osd = 7;
  m.start_index = 3;
  m.path_info.ownerId = 0x1a;
  m.path_info.parentEntryId = "P1";
  m.access_flags = ECWriteChunkMsg::kReadWriteIntent;
  m.block_size = 4096;
  m.off = 20000;
  m.cnt = 10000;
  return p;
}

// Every optional field set.
std::unique_ptr<ECWriteChunkMsg> Full(uint16_t features) {
  auto p = Sample(features);
  ECWriteChunkMsg& m = *p;
  m.user_id = 1000;
  m.group_id = 100;
  m.project_id = 0x1122334455667788ull;
  m.loff = 4096;
  m.lcnt = 1328;
  m.task_id = "1F.2.A";
  m.gds.dma_count = 1;
  m.gds.tag = 9;
  m.gds.key = 5;
  m.gds.gds_first[0] = 0x1000;
  m.gds.gds_second[0] = 64;
  m.gds.gds_third[0] = 0;
  m.s3.s3i.buckets = S3BucketInfo{2, 0, S3BucketInfo::kUp, 0};
  m.s3.s3i.ons3 = 1;
  m.s3.s3i.link = 0;
  m.s3.s3i.strip = 65536;
  m.s3.s3i.key = "";  // an empty key still has etag, s3size and s3off behind it
  m.s3.s3i.etag = "e1";
  m.s3.s3i.s3size = 777;
  m.s3.s3off = 8192;
  m.width = 6;
  return p;
}

Bytes Fixed() {
  Bytes w;
  w.u32(0x11);
  Str4(w, "ab#c9");
  w.u16(7).u32(3).u32(0x1a);
  Str4(w, "P1");
  w.u32(4).u32(4096).u64(20000).u64(10000);
  return w;
}

}  // namespace

TEST(ECWriteChunkMsg, PlainLayoutFixture) {
  const auto m = Sample(0);
  const Bytes w = Fixed();
  EXPECT_EQ(Payload(*m), w.b);
  EXPECT_EQ(m->GetFeatureMask(), 0x1ff);

  bool ok = false;
  auto back = Decode(w.b, 0, 0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->session_id, 0x11u);
  EXPECT_EQ(back->fh, "ab#c9");
  EXPECT_EQ(back->osd, 7);
  EXPECT_EQ(back->start_index, 3u);
  EXPECT_EQ(back->path_info.ownerId, 0x1au);
  EXPECT_EQ(back->path_info.parentEntryId, "P1");
  EXPECT_EQ(back->access_flags, 4u);
  EXPECT_EQ(back->block_size, 4096u);
  EXPECT_EQ(back->off, 20000);
  EXPECT_EQ(back->cnt, 10000);
  // The absent groups keep their start values.
  EXPECT_EQ(back->user_id, 0u);
  EXPECT_EQ(back->project_id, 0u);
  EXPECT_EQ(back->loff, 0);
  EXPECT_EQ(back->lcnt, 0);
  EXPECT_EQ(back->task_id, "");
  EXPECT_EQ(back->gds.dma_count, 0u);
  EXPECT_EQ(back->s3.s3off, -1);
  EXPECT_EQ(back->s3.s3i.s3size, -1);
  EXPECT_EQ(back->s3.s3i.buckets.state, S3BucketInfo::kUp);
  EXPECT_EQ(back->width, 0u);

  // With the header's prefix bit the prefix value comes first.
  Bytes pre;
  pre.u32(0xabcd);
  pre.b += w.b;
  back = Decode(pre.b, 0, 0x2, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->prefixValue, 0xabcdu);
  EXPECT_EQ(back->cnt, 10000);
}

TEST(ECWriteChunkMsg, OptionalGroupsInTheirFixedOrder) {
  const uint16_t all = 0x1ff;
  const auto m = Full(all);

  Bytes w = Fixed();
  w.u32(1000).u32(100);  // 0x4
  w.u64(0x1122334455667788ull);  // 0x8
  w.u64(4096).u64(1328);  // 0x1
  Str4(w, "1F.2.A");
  w.u64(1).u32(9).u64(5).u64(0x1000).u64(64).u64(0);  // 0x20
  w.u32(2).u32(0).u8(S3BucketInfo::kUp).u8(0).u32(1).u32(0).u32(65536);  // 0x80
  Str4(w, "");
  Str4(w, "e1");
  w.u64(777).u64(8192);
  w.u32(6);  // 0x100
  EXPECT_EQ(Payload(*m), w.b);

  bool ok = false;
  auto back = Decode(w.b, all, 0, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(back->user_id, 1000u);
  EXPECT_EQ(back->group_id, 100u);
  EXPECT_EQ(back->project_id, 0x1122334455667788ull);
  EXPECT_EQ(back->loff, 4096);
  EXPECT_EQ(back->lcnt, 1328);
  EXPECT_EQ(back->task_id, "1F.2.A");
  EXPECT_EQ(back->gds.dma_count, 1u);
  EXPECT_EQ(back->gds.gds_second[0], 64u);
  EXPECT_EQ(back->s3.s3i.strip, 65536);
  EXPECT_EQ(back->s3.s3i.etag, "e1");
  EXPECT_EQ(back->s3.s3i.s3size, 777);
  EXPECT_EQ(back->s3.s3off, 8192);
  EXPECT_EQ(back->width, 6u);
  EXPECT_EQ(back->ToStr(), "(fh=ab#c9 off=20000 cnt=10000 loff=4096 lcnt=1328 osd=7 block_size=4096 s3=" +
                               back->s3.ToStr() + " flags=511)");

  // One group on its own sits right after the fixed fields.
  struct Case {
    uint16_t bit;
    size_t extra;
  } alone[] = {{0x4, 8}, {0x8, 8}, {0x1, 16 + 12}, {0x100, 4}, {0x2, 0}, {0x10, 0}, {0x40, 0}};
  for (const auto& c : alone) {
    const auto one = Full(c.bit);
    EXPECT_EQ(Payload(*one).size(), Fixed().b.size() + c.extra) << "bit " << c.bit;
    auto again = Decode(Payload(*one), c.bit, 0, &ok);
    EXPECT_TRUE(ok) << "bit " << c.bit;
  }
}

TEST(ECWriteChunkMsg, EveryShortPayloadFails) {
  const auto m = Full(0x1ff);
  m->task_id = "A.1.2";
  m->gds.dma_count = 2;
  m->s3.s3i.key = "k";
  const std::string full = Payload(*m);
  for (size_t cut = 0; cut < full.size(); ++cut) {
    bool ok = true;
    Decode(full.substr(0, cut), 0x1ff, 0, &ok);
    EXPECT_FALSE(ok) << "cut at " << cut << " of " << full.size();
  }
  bool ok = false;
  // Bytes after the last field are ignored.
  Decode(full + "xyz", 0x1ff, 0, &ok);
  EXPECT_TRUE(ok);
}

TEST(ECWriteChunkMsg, BufferListBeyondTheLimitFailsTheDecode) {
  for (uint64_t count : {uint64_t{257}, uint64_t{258}, ~uint64_t{0}}) {
    SCOPED_TRACE(testing::Message() << count << " buffers");
    Bytes w = Fixed();
    w.u64(count).u32(1).u64(2);
    // Enough entries for 257, and for whatever the decoder might read past.
    for (int i = 0; i < 258; ++i) w.u64(static_cast<uint64_t>(i)).u64(4096).u64(0);
    bool ok = false;
    auto back = Decode(w.b, ECWriteChunkMsg::kGds, 0, &ok);
    EXPECT_EQ(ok, count <= GdsInfo::kMaxBuffers);
    if (ok) {
      EXPECT_EQ(back->gds.gds_first[256], 256u);
    }
  }
}

TEST(ECWriteChunkMsg, AnswerCarriesTheCountOrTheNegatedError) {
  for (int64_t v : {int64_t{10000}, -int64_t{ZarnErr_InvalidArgument}}) {
    ECWriteChunkRespMsg r(v);
    const std::string wire = Payload(r);
    Bytes want;
    want.u64(static_cast<uint64_t>(v));
    EXPECT_EQ(wire, want.b);
    ECWriteChunkRespMsg back;
    ASSERT_TRUE(back.DecodePayload(wire.data(), wire.size()));
    EXPECT_EQ(back.value, v);
  }
}
