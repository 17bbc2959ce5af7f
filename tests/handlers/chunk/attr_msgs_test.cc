// Byte fixtures of the set-attributes, set-project-id and truncate requests
// and of their answers: each layout written field by field by hand, decoded
// back and encoded again, and cut short.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/set_local_project_id_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "support/hex_bytes.h"

namespace {

// A string field aligned to `align` from its length word.
Bytes& Str(Bytes& b, const std::string& s, size_t align) {
  size_t start = b.b.size();
  b.str(s);
  while ((b.b.size() - start) % align) b.u8(0);
  return b;
}

template <class M>
std::string Payload(const M& m) {
  Encoder meas;
  m.EncodePayload(meas);
  std::string buf(meas.length(), '\0');
  Encoder e(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(e);
  EXPECT_FALSE(e.Failed());
  return buf;
}

template <class M>
std::unique_ptr<M> Decode(const std::string& wire, uint16_t features, bool* ok, uint8_t msg_flags = 1) {
  auto m = std::make_unique<M>();
  m->header.featureFlags = features;
  m->header.msgFlags = msg_flags;
  *ok = m->DecodePayload(wire.data(), wire.size());
  return m;
}

}  // namespace

TEST(SetLocalAttrMsg, LayoutsByFeatureBits) {
  for (uint16_t f :
       {uint16_t{0}, uint16_t{SetLocalAttrMsg::kNsecs}, uint16_t{SetLocalAttrMsg::kChunkSize},
        uint16_t{SetLocalAttrMsg::kNsecs | SetLocalAttrMsg::kChunkSize | SetLocalAttrMsg::kMirror}}) {
    SCOPED_TRACE(f);
    const bool ns = f & SetLocalAttrMsg::kNsecs;
    Bytes w;
    w.u64(1000);
    if (ns) w.u64(11);
    w.u64(2000);
    if (ns) w.u64(22);
    w.u32(0x18).u32(0644).u32(500).u32(600);
    Str(w, "c1", 4).u32(0x1a);
    Str(w, "P1", 4).u16(3).u8(9);
    if (f & SetLocalAttrMsg::kChunkSize) w.u64(4096);
    bool ok = false;
    auto m = Decode<SetLocalAttrMsg>(w.b, f, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(m->mtime_secs, 1000);
    EXPECT_EQ(m->mtime_nsecs, ns ? 11 : 0);
    EXPECT_EQ(m->atime_secs, 2000);
    EXPECT_EQ(m->atime_nsecs, ns ? 22 : 0);
    EXPECT_EQ(m->valid_attrs, 0x18u);
    EXPECT_EQ(m->mode, 0644);
    EXPECT_EQ(m->user, 500u);
    EXPECT_EQ(m->group, 600u);
    EXPECT_EQ(m->eid, "c1");
    EXPECT_EQ(m->path_info.ownerId, 0x1au);
    EXPECT_EQ(m->path_info.parentEntryId, "P1");
    EXPECT_EQ(m->osd, 3);
    EXPECT_EQ(m->flag, 9);
    EXPECT_EQ(m->chunk_size, f & SetLocalAttrMsg::kChunkSize ? 4096 : 0);
    EXPECT_EQ(Payload(*m), w.b);
  }
}

TEST(SetLocalAttrMsg, ShortPayloadLeavesTheRestZero) {
  Bytes w;
  w.u64(1000).u64(2000).u32(0x08).u32(0).u32(1).u32(2);
  Str(w, "c1", 4);
  bool ok = false;
  auto m = Decode<SetLocalAttrMsg>(w.b.substr(0, w.b.size() - 2), 0, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(m->valid_attrs, 0x08u);
  EXPECT_EQ(m->eid, "");  // the id check refuses it later
  EXPECT_EQ(m->osd, 0);
  EXPECT_EQ(m->ToStr(), "eid= peid= osd=0 valid_attrs=8 chunk_size=0");
}

TEST(SetLocalProjectIDMsg, LayoutWithAndWithoutPrefix) {
  for (uint8_t msg_flags : {uint8_t{1}, uint8_t{3}}) {
    Bytes w;
    if (msg_flags & 2) w.u32(7);
    Str(w, "chunkA", 1).u16(12).u32(0xab);
    Str(w, "P9", 4).u64(0x100000001ull);
    bool ok = false;
    auto m = Decode<SetLocalProjectIDMsg>(w.b, SetLocalProjectIDMsg::kMirror, &ok, msg_flags);
    ASSERT_TRUE(ok);
    EXPECT_EQ(m->eid, "chunkA");
    EXPECT_EQ(m->osd, 12);
    EXPECT_EQ(m->path_info.ownerId, 0xabu);
    EXPECT_EQ(m->path_info.parentEntryId, "P9");
    EXPECT_EQ(m->proj, 0x100000001ll);
    EXPECT_EQ(Payload(*m), w.b);
    EXPECT_EQ(m->ToStr(), "eid=chunkA peid=P9 osd=12 proj=4294967297");
  }
}

TEST(TruncLocalFileMsg, LayoutsByFeatureBits) {
  using T = TruncLocalFileMsg;
  for (uint16_t f : {uint16_t{0}, uint16_t{T::kOwnerIds | T::kProject}, uint16_t{T::kS3Short | T::kTieringByte},
                     uint16_t{T::kS3Bucket | T::kEC}, uint16_t{T::kS3Short | T::kS3Bucket | T::kEC}}) {
    SCOPED_TRACE(f);
    Bytes w;
    w.u64(static_cast<uint64_t>(-5));
    if (f & T::kOwnerIds) w.u32(10).u32(20);
    if (f & T::kProject) w.u64(30);
    Str(w, "e1", 4).u32(0x2b);
    Str(w, "P2", 4);
    if (f & T::kS3Short) {
      w.u32(4).u32(5).u32(1).u32(6).u32(7);
      Str(w, "key", 4);
    } else if (f & T::kS3Bucket) {
      w.u32(4).u32(5).u8(2).u8(3);
    }
    w.u16(8);
    if (f & T::kTieringByte) w.u8(1);
    if (f & T::kEC) w.u64(4096).u64(8192).u32(2);
    bool ok = false;
    auto m = Decode<T>(w.b, f, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(m->fsize, -5);
    EXPECT_EQ(m->user, f & T::kOwnerIds ? 10u : 0u);
    EXPECT_EQ(m->proj, f & T::kProject ? 30 : 0);
    EXPECT_EQ(m->eid, "e1");
    EXPECT_EQ(m->path_info.parentEntryId, "P2");
    EXPECT_EQ(m->s3i.buckets.default_bucket_id, f & (T::kS3Short | T::kS3Bucket) ? 4u : 0u);
    EXPECT_EQ(m->s3i.buckets.state, f & T::kS3Bucket && !(f & T::kS3Short) ? 2 : 3);
    EXPECT_EQ(m->s3i.key, f & T::kS3Short ? "key" : "");
    EXPECT_EQ(m->osd, 8);
    EXPECT_EQ(m->IsTiered(), (f & T::kS3Short) && (f & T::kTieringByte));
    EXPECT_EQ(m->block_file_size, f & T::kEC ? 8192 : 0);
    EXPECT_EQ(m->start_index, f & T::kEC ? 2u : 0u);
    EXPECT_EQ(Payload(*m), w.b);
    // Cut anywhere, the decode fails.
    for (size_t n = 0; n < w.b.size(); ++n) {
      bool cut_ok = true;
      Decode<T>(w.b.substr(0, n), f, &cut_ok);
      EXPECT_FALSE(cut_ok) << n;
    }
  }
}

TEST(ChunkAttrAnswers, LayoutsByFeatureBits) {
  DynamicFileAttribs a;
  a.storage_version = 1;
  a.size = 2;
  a.blocks = 3;
  a.mtime_sec = 4;
  a.mtime_nsec = 5;
  a.atime_sec = 6;
  a.atime_nsec = 7;
  a.tiered = 99;  // never sent by these answers
  {
    SetLocalAttrRespMsg plain(8, a, false), ns(8, a, true);
    EXPECT_EQ(plain.header.featureFlags, 0x01);
    EXPECT_EQ(ns.header.featureFlags, 0x03);
    EXPECT_EQ(Payload(plain), Bytes().u64(1).u64(2).u64(3).u64(4).u64(6).u32(8).b);
    EXPECT_EQ(Payload(ns), Bytes().u64(1).u64(2).u64(3).u64(4).u64(5).u64(6).u64(7).u32(8).b);
    bool ok = false;
    auto back = Decode<SetLocalAttrRespMsg>(Payload(ns), 0x03, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back->attribs.atime_nsec, 7);
    EXPECT_EQ(back->result, 8u);
  }
  struct Row {
    uint16_t features;
    std::string wire;
  } rows[] = {
      {0x0, Bytes().u64(1).u64(2).u64(3).u64(4).u64(6).u32(8).b},
      {0x1, Bytes().u64(1).u64(2).u64(3).u64(4).u64(5).u64(6).u64(7).u32(8).b},
      {0x2, Bytes().u64(1).u64(2).u64(3).u64(4).u64(6).u64(77).u32(8).b},
      {0x3, Bytes().u64(1).u64(2).u64(3).u64(4).u64(5).u64(6).u64(7).u64(77).u32(8).b},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.features);
    TruncLocalFileRespMsg m(8, a, 77, r.features);
    EXPECT_EQ(Payload(m), r.wire);
    bool ok = false;
    auto back = Decode<TruncLocalFileRespMsg>(r.wire, r.features, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(back->group_sum, r.features & 0x2 ? 77 : 0);
    EXPECT_EQ(back->result, 8u);
    EXPECT_EQ(back->attribs.size, 2);
    bool cut_ok = true;
    Decode<TruncLocalFileRespMsg>(r.wire.substr(0, r.wire.size() - 1), r.features, &cut_ok);
    EXPECT_FALSE(cut_ok);
  }
}
