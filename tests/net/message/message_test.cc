#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/message/hex.h"
#include "net/message/net_message_factory.h"
#include "net/message/plain_resp_msgs.h"
#include "net/message/request_msgs.h"
#include "net/message/special_resp_msg.h"
#include "support/log_capture.h"

namespace {

std::string Payload(const NetMessage& m) {
  std::string buf(1024, '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  buf.resize(enc.length());
  return buf;
}

std::string Whole(const NetMessage& m) {
  std::string buf(m.MeasureMessage(), '\0');
  Encoder enc = m.EncodeMessage(buf.data(), static_cast<uint32_t>(buf.size()));
  EXPECT_FALSE(enc.Failed());
  return buf;
}

// Header of a message with the given opcode and length, defaults elsewhere.
std::string Header(const char* opcode_le, const char* len_le = "28 00 00 00", const char* feature_le = "00 00",
                   const char* mirror = "00") {
  return FromHex(std::string(len_le) + feature_le + " 01 " + mirror + " 7a 61 72 6e 34 30 34 00 " + opcode_le +
                 " 00 00 ff ff ff ff 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
}

}  // namespace

TEST(Header, AnswerCarriesTagAndDefaults) {
  RemoveNodeRespMsg m(7);
  EXPECT_EQ(ToHex(Whole(m)),
            "2c 00 00 00 00 00 01 00 7a 61 72 6e 34 30 34 00 f6 03 00 00 ff ff ff ff"
            " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00");
}

TEST(Header, ParsesEveryFieldAndIgnoresTheTag) {
  std::string h = FromHex(
      "10 00 00 00 34 12 03 05 ff ff ff ff ff ff ff ff d3 0b 07 00 01 02 03 04"
      " 11 00 00 00 00 00 00 00 22 00 00 00 00 00 00 80");
  NetMessageHeader p;
  ASSERT_TRUE(NetMessageHeader::Parse(h.data(), h.size(), &p));
  EXPECT_EQ(p.msgLength, 16u);
  EXPECT_EQ(p.featureFlags, 0x1234);
  EXPECT_EQ(p.msgFlags, 3);
  EXPECT_EQ(p.mirrorFlags, 5);
  EXPECT_EQ(p.opcode, 3027);
  EXPECT_EQ(p.aux16, 7);
  EXPECT_EQ(p.aux32, 0x04030201u);
  EXPECT_EQ(p.aux64a, 0x11u);
  EXPECT_EQ(p.aux64b, 0x8000000000000022u);
  EXPECT_FALSE(NetMessageHeader::Parse(h.data(), 39, &p));
}

TEST(Shapes, PayloadFixtures) {
  SimpleIntMsg i(1, -1);
  EXPECT_EQ(ToHex(Payload(i)), "ff ff ff ff");
  i.header.msgFlags |= 0x2;
  i.prefixValue = 7;
  EXPECT_EQ(ToHex(Payload(i)), "07 00 00 00 ff ff ff ff");
  SimpleStringMsg s(1, "abc");
  EXPECT_EQ(ToHex(Payload(s)), "03 00 00 00 61 62 63 00");
  SimpleMsg e(1);
  e.header.msgFlags |= 0x2;
  EXPECT_EQ(Payload(e), "");
  SimpleIntStringMsg is(1, 2, "x");
  EXPECT_EQ(ToHex(Payload(is)), "02 00 00 00 01 00 00 00 78 00");
  SimpleUInt16Msg u(1, 0x102);
  EXPECT_EQ(ToHex(Payload(u)), "02 01");
  SimpleInt64Msg l(1, -2);
  EXPECT_EQ(ToHex(Payload(l)), "fe ff ff ff ff ff ff ff");
  RefreshConfigMsg n;
  n.SetAckId("id1");
  EXPECT_EQ(ToHex(Payload(n)), "03 00 00 00 69 64 31 00");
}

TEST(Shapes, DecodeCases) {
  struct Case {
    const char* name;
    std::unique_ptr<NetMessage> msg;
    bool prefix;
    const char* hex;
    bool ok;
  };
  Case cases[] = {
      {"int", std::make_unique<SimpleIntMsg>(1), false, "ff ff ff ff", true},
      {"int six bytes", std::make_unique<SimpleIntMsg>(1), false, "01 00 00 00 aa bb", true},
      {"int short", std::make_unique<SimpleIntMsg>(1), false, "01 00 00", false},
      {"int prefix", std::make_unique<SimpleIntMsg>(1), true, "07 00 00 00 05 00 00 00", true},
      {"int prefix short", std::make_unique<SimpleIntMsg>(1), true, "07 00", false},
      {"u16 one byte", std::make_unique<SimpleUInt16Msg>(1), false, "01", false},
      {"string", std::make_unique<SimpleStringMsg>(1), false, "03 00 00 00 61 62 63 00", true},
      {"string bad nul", std::make_unique<SimpleStringMsg>(1), false, "03 00 00 00 61 62 63 01", false},
      {"string huge", std::make_unique<SimpleStringMsg>(1), false, "ff ff ff ff 61", false},
      {"string no len", std::make_unique<SimpleStringMsg>(1), false, "03 00", false},
      {"intstring 4 bytes", std::make_unique<SimpleIntStringMsg>(1), false, "05 00 00 00", false},
      {"simple any", std::make_unique<SimpleMsg>(1), true, "01 02 03", true},
      {"notice", std::make_unique<RefreshOsdStatesMsg>(), false, "00 00 00 00 00", true},
      {"notice short", std::make_unique<RefreshOsdStatesMsg>(), false, "00 00 00", false},
      {"notice prefix ignored", std::make_unique<RefreshOsdStatesMsg>(), true, "01 00 00 00 61 00", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prefix) c.msg->header.msgFlags |= 0x2;
    std::string wire = FromHex(c.hex);
    std::unique_ptr<char[]> exact(new char[wire.size() ? wire.size() : 1]);
    std::memcpy(exact.get(), wire.data(), wire.size());
    EXPECT_EQ(c.msg->DecodePayload(exact.get(), wire.size()), c.ok);
  }
}

TEST(Shapes, DecodedValues) {
  SimpleInt64Msg l(1, 5);
  std::string w = FromHex("ff ff ff ff ff ff ff ff");
  ASSERT_TRUE(l.DecodePayload(w.data(), w.size()));
  EXPECT_EQ(l.value, -1);
  SimpleUInt16Msg u(1, 9);
  EXPECT_FALSE(u.DecodePayload(w.data(), 1));
  EXPECT_EQ(u.value, 0);
  SimpleIntMsg p(1, 9);
  p.header.msgFlags |= 0x2;
  p.prefixValue = 3;
  EXPECT_FALSE(p.DecodePayload(w.data(), 2));
  EXPECT_EQ(p.prefixValue, 0u);
  EXPECT_EQ(p.value, 0);
  SimpleIntStringMsg is(1);
  std::string four = FromHex("05 00 00 00");
  EXPECT_FALSE(is.DecodePayload(four.data(), four.size()));
  EXPECT_EQ(is.value, 5);
  SimpleStringMsg s(1);
  std::string abc = FromHex("03 00 00 00 61 62 63 00");
  ASSERT_TRUE(s.DecodePayload(abc.data(), abc.size()));
  EXPECT_EQ(s.Text(), "abc");
  EXPECT_EQ(s.text, abc.data() + 4);  // a view, not a copy
}

TEST(Shapes, SpecialRespCodes) {
  EXPECT_EQ(SpecialRespMsg::CodeToZarnErr(0), ZarnErr_TryAgain);
  EXPECT_EQ(SpecialRespMsg::CodeToZarnErr(1), ZarnErr_RpcSendFailed);
  EXPECT_EQ(SpecialRespMsg::CodeToZarnErr(2), ZarnErr_InternalError);
  EXPECT_EQ(SpecialRespMsg::CodeToZarnErr(3), ZarnErr_MgrNotMaster);
  EXPECT_EQ(SpecialRespMsg::CodeToZarnErr(4), ZarnErr_S3WorkerBusy);
  EXPECT_EQ(SpecialRespMsg::CodeToZarnErr(-1), ZarnErr_InternalError);
}

// A request class of a higher subsystem as far as the framework sees it: an
// opcode, a feature mask and a payload it does not parse.
template <uint16_t Op, uint16_t Mask>
class OpaqueRequestMsg : public NetMessage {
 public:
  OpaqueRequestMsg() : NetMessage(Op) {}
  uint16_t GetFeatureMask() const override { return Mask; }
  void EncodePayload(Encoder&) const override {}
  bool DecodePayload(const char*, size_t) override { return true; }
};

class CreateMessageTest : public ::testing::Test {
 protected:
  CreateMessageTest() {
    // The heartbeat's and the chunk read's masks.
    f_.RegisterRequest(1020, &MakeNetMessage<OpaqueRequestMsg<1020, 0xff>>);
    f_.RegisterRequest(3019, &MakeNetMessage<OpaqueRequestMsg<3019, 0xffff>>);
  }
  NetMessage* Create(std::string bytes) {
    buf_ = std::move(bytes);
    return f_.CreateMessage(buf_.data(), buf_.size());
  }
  NetMessageFactory f_;
  std::string buf_;
};

TEST_F(CreateMessageTest, AcceptsAWellFormedAnswer) {
  // WriteChunkResp (3010) with value -1; the tag bytes hold garbage.
  std::string m = Header("c2 0b") + FromHex("ff ff ff ff ff ff ff ff");
  std::memcpy(m.data() + 8, "garbage!", 8);
  std::unique_ptr<NetMessage> msg(Create(m));
  ASSERT_EQ(msg->opcode(), 3010);
  auto* w = dynamic_cast<WriteChunkRespMsg*>(msg.get());
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->value, -1);
  EXPECT_EQ(w->header.aux32, 0xFFFFFFFFu);
  // A length that disagrees with the buffer is the receiver's business.
  std::unique_ptr<NetMessage> odd(Create(Header("c2 0b", "99 00 00 00") + FromHex("01 00 00 00 00 00 00 00")));
  EXPECT_EQ(odd->opcode(), 3010);
  EXPECT_EQ(odd->header.msgLength, 0x99u);
}

TEST_F(CreateMessageTest, RejectionsAreLogged) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* log;
  } cases[] = {
      {"opcode 0", Header("00 00") + FromHex("01 02"), "Received an invalid msg=Invalid"},
      {"unknown", Header("f7 03"), "Received an invalid msg=1015"},
      {"39 bytes", Header("c2 0b").substr(0, 39), "Received an invalid msg=Invalid"},
      {"feature outside mask", Header("fc 03", "28 00 00 00", "00 01"),
       "Received a incompatible msg=Heartbeat flags=0x100"},
      {"rename 0x2", Header("e8 07", "28 00 00 00", "02 00") + FromHex("00 00 00 00"),
       "Received a incompatible msg=RenameResp flags=0x2"},
      {"mirror flags", Header("c2 0b", "28 00 00 00", "00 00", "01") + FromHex("00 00 00 00 00 00 00 00"),
       "Received a invalid msg=WriteChunkResp flags=0x1"},
      {"short payload", Header("c2 0b") + FromHex("00 00 00"), "Failed to decode msg=WriteChunkResp payload=3"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture cap;
    std::unique_ptr<NetMessage> msg(Create(c.bytes));
    EXPECT_EQ(msg->opcode(), 0);
    EXPECT_TRUE(cap.Contains(c.log)) << cap.Text();
  }
}

TEST_F(CreateMessageTest, FeatureBitsWithinTheMaskAreAccepted) {
  std::unique_ptr<NetMessage> rename(Create(Header("e8 07", "28 00 00 00", "01 00") + FromHex("00 00 00 00")));
  EXPECT_EQ(rename->opcode(), 2024);
  // 0x100 on ReadChunk (mask 0xffff) is accepted.
  std::unique_ptr<NetMessage> read(Create(Header("cb 0b", "28 00 00 00", "00 01")));
  EXPECT_EQ(read->opcode(), 3019);
}

TEST_F(CreateMessageTest, PrefixFlagWithShortPayloadFails) {
  std::string m = Header("c2 0b");
  m[6] = 0x3;
  std::unique_ptr<NetMessage> msg(Create(m + FromHex("01 00")));
  EXPECT_EQ(msg->opcode(), 0);
  std::unique_ptr<NetMessage> reg(Create(Header("12 04") + FromHex("00 00")));
  ASSERT_EQ(reg->opcode(), 1042);
  EXPECT_EQ(dynamic_cast<RegisterOsdRespMsg*>(reg.get())->value, 0);
}

TEST_F(CreateMessageTest, EveryKnownOpcodeSurvivesTruncatedPayloads) {
  // Each served or answer opcode with payloads of every length up to 16 bytes
  // of 0xff: each either decodes or is refused, never reads outside.
  for (int op = 1; op < 65536; ++op) {
    std::unique_ptr<NetMessage> probe(f_.CreateMessage(static_cast<uint16_t>(op)));
    if (probe->opcode() == 0) continue;
    for (size_t n = 0; n <= 16; ++n) {
      std::string h = Header("00 00");
      h[16] = static_cast<char>(op & 0xff);
      h[17] = static_cast<char>(op >> 8);
      std::unique_ptr<char[]> exact(new char[40 + n]);
      std::memcpy(exact.get(), h.data(), 40);
      std::memset(exact.get() + 40, 0xff, n);
      std::unique_ptr<NetMessage> msg(f_.CreateMessage(exact.get(), 40 + n));
      ASSERT_NE(msg, nullptr);
    }
  }
}
