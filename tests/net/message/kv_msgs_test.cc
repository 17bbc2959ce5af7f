// The KV maintenance records as a mgr sends them: byte fixtures of each
// payload, the fields that only a feature bit brings, and the decoder's
// refusal of cut or unterminated payloads.
#include "net/message/kv_msgs.h"

#include <gtest/gtest.h>

#include <string>

#include "net/message/decoder.h"
#include "net/message/encoder.h"
#include "support/hex_bytes.h"

namespace {

std::string Payload(const NetMessage& m) {
  char buf[512];
  Encoder enc(buf, sizeof(buf));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  return std::string(buf, enc.length());
}

TEST(KvMsgs, DelKVPayloadBytesAndRoundTrip) {
  DelKVMsg m;
  m.osd = 3;
  m.cf = 2;
  m.type = DelKVMsg::kKeyOrRange;
  m.start_key = "a";
  m.end_key = std::string("b\xff", 2);
  m.prefix = "";
  m.suffix = "zz";
  Bytes want;
  want.u16(3).u32(2).u32(0).str("a").str(std::string("b\xff", 2)).str("").str("zz");
  ASSERT_EQ(Payload(m), want.b);

  DelKVMsg back;
  ASSERT_TRUE(back.DecodePayload(want.data(), want.size()));
  EXPECT_EQ(back.osd, 3);
  EXPECT_EQ(back.cf, 2);
  EXPECT_EQ(back.type, 0);
  EXPECT_EQ(back.start_key, "a");
  EXPECT_EQ(back.end_key, std::string("b\xff", 2));
  EXPECT_EQ(back.prefix, "");
  EXPECT_EQ(back.suffix, "zz");
  EXPECT_EQ(back.GetFeatureMask(), 0);
}

TEST(KvMsgs, DamagedDelKVPayloadsAreRefused) {
  Bytes whole;
  whole.u16(1).u32(0).u32(2).str("").str("").str("p").str("");
  Bytes no_nul = whole;
  no_nul.b[no_nul.size() - 6] = 'x';  // the NUL after "p"
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"cut inside the fixed fields", whole.b.substr(0, 8)},
      {"last string missing", whole.b.substr(0, whole.size() - 5)},
      {"string without its NUL", no_nul.b},
      {"length past the end", Bytes().u16(1).u32(0).u32(2).u32(1000).b},
  };
  for (const auto& c : cases) {
    DelKVMsg m;
    EXPECT_FALSE(m.DecodePayload(c.bytes.data(), c.bytes.size())) << c.name;
  }
}

TEST(KvMsgs, OsdFieldsComeOnlyWithTheirFeatureBit) {
  FlushKVMsg with(FlushKVMsg::kAllFamilies, 7);
  EXPECT_EQ(with.header.featureFlags, 0x1);
  EXPECT_EQ(Payload(with), Bytes().u32(5).u16(7).b);
  FlushKVMsg without;
  without.cf = 1;
  EXPECT_EQ(Payload(without), Bytes().u32(1).b);
  EXPECT_EQ(without.GetFeatureMask(), 0x1);

  // The receiver reads the osd only when the header carries the bit.
  FlushKVMsg in;
  std::string six = Bytes().u32(2).u16(9).b;
  in.header.featureFlags = 0;
  ASSERT_TRUE(in.DecodePayload(six.data(), 4));
  EXPECT_EQ(in.osd, 0);
  in.header.featureFlags = 0x1;
  ASSERT_TRUE(in.DecodePayload(six.data(), six.size()));
  EXPECT_EQ(in.osd, 9);
  EXPECT_FALSE(in.DecodePayload(six.data(), 4));  // the bit promises an osd

  KvOpMsg op(KvOpMsg::kCompactAll, 65537);
  EXPECT_EQ(Payload(op), Bytes().u32(1).u32(65537).b);
  EXPECT_EQ(op.osd(), 1);  // the low 16 bits
  EXPECT_EQ(op.ToStr(), "(KvOpMsg op=1 m_osd_id=65537)");
  KvOpMsg no_osd;
  std::string four = Bytes().u32(1).b;
  ASSERT_TRUE(no_osd.DecodePayload(four.data(), four.size()));
  EXPECT_EQ(no_osd.m_osd_id, 0);
  KvOpMsg negative(1, -1);
  EXPECT_EQ(negative.osd(), 0xffff);
}

TEST(KvMsgs, KvOpAnswerIsFortyFourBytes) {
  KvOpRespMsg r(29);
  char buf[64];
  Encoder enc = r.EncodeMessage(buf, sizeof(buf));
  ASSERT_FALSE(enc.Failed());
  ASSERT_EQ(enc.length(), 44u);
  int32_t v = 0;
  memcpy(&v, buf + 40, 4);
  EXPECT_EQ(v, 29);
  KvOpRespMsg back;
  ASSERT_TRUE(back.DecodePayload(buf + 40, 4));
  EXPECT_EQ(back.result, 29);
}

}  // namespace
