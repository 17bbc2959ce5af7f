#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "net/message/config_msgs.h"
#include "net/message/hex.h"

namespace {

template <class M>
std::string Payload(const M& m) {
  std::string buf(4096, '\0');
  Encoder enc(buf.data(), static_cast<uint32_t>(buf.size()));
  m.EncodePayload(enc);
  EXPECT_FALSE(enc.Failed());
  buf.resize(enc.length());
  return buf;
}

template <class M>
bool Decode(M& m, uint16_t features, const std::string& payload) {
  m.header.featureFlags = features;
  return m.DecodePayload(payload.data(), payload.size());
}

struct QueryCase {
  int32_t op;
  std::string key;
  std::string value;
  int32_t type;
  uint32_t id;
};

std::string QueryPayload(const QueryCase& c) {
  ConfigMsg m;
  m.op = c.op;
  m.key = c.key;
  m.value = c.value;
  m.node_type = c.type;
  m.node_id = c.id;
  return Payload(m);
}

struct RespCase {
  const char* name;
  uint16_t features;
  int32_t result;
  std::map<uint32_t, std::string> items;
  std::map<std::string, std::string> kv;
};

const std::vector<RespCase>& RespCases() {
  static const std::vector<RespCase> cases = {
      {"result only", 0x0, 8, {}, {}},
      {"item info", 0x1, 0, {{2, "4"}, {4, "setting"}}, {}},
      {"empty item text", 0x1, 0, {{2, "x"}, {4, ""}}, {}},
      {"kv map", 0x2, 0, {}, {{"log_level", "3"}, {"nr_workers", "8"}, {"z", ""}}},
      {"both maps", 0x3, 0, {{2, "v"}}, {{"a", "b"}}},
      {"empty maps", 0x3, 0, {}, {}},
  };
  return cases;
}

std::string RespPayload(const RespCase& c) {
  ConfigRespMsg m(c.result);
  m.header.featureFlags = c.features;
  m.item_info = c.items;
  m.kv_map = c.kv;
  return Payload(m);
}

}  // namespace

TEST(ConfigMsgCodec, QueryLayoutPadsBothStrings) {
  // op, key "ab" (4 + 2 + NUL, padded to 8), value "" (4 + NUL, padded to
  // 8), node type, node id.
  EXPECT_EQ(QueryPayload({0, "ab", "", 2, 0x0102}),
            FromHex("00 00 00 00  02 00 00 00 61 62 00 00  00 00 00 00 00 00 00 00  02 00 00 00  02 01 00 00"));
}

TEST(ConfigMsgCodec, QueriesRoundTripAndEveryTruncationIsRefused) {
  const std::vector<QueryCase> cases = {
      {0, "", "", 2, 21},
      {0, "cidr_priority", "", 2, 7},
      {1, "abc", "value", 4, 0xffffffff},
      {-3, "k", "1234567", 0, 0},
  };
  for (const QueryCase& in : cases) {
    SCOPED_TRACE(in.key);
    std::string p = QueryPayload(in);
    EXPECT_EQ(p.size() % 4, 0u);
    ConfigMsg out;
    ASSERT_TRUE(Decode(out, 0, p));
    EXPECT_EQ(out.op, in.op);
    EXPECT_EQ(out.key, in.key);
    EXPECT_EQ(out.value, in.value);
    EXPECT_EQ(out.node_type, in.type);
    EXPECT_EQ(out.node_id, in.id);
    for (size_t n = 0; n < p.size(); ++n) {
      ConfigMsg cut;
      EXPECT_FALSE(Decode(cut, 0, p.substr(0, n))) << "cut at " << n;
    }
  }
}

TEST(ConfigMsgCodec, KeyWithoutItsNulIsRefused) {
  std::string p = QueryPayload({0, "abc", "", 2, 1});
  p[4 + 4 + 3] = 'x';  // the key's NUL
  ConfigMsg out;
  EXPECT_FALSE(Decode(out, 0, p));
}

TEST(ConfigRespMsgCodec, AnswerLayoutHasNoPaddingInTheMaps) {
  RespCase c{"", 0x3, 0, {{2, "ab"}}, {{"k", "vw"}}};
  EXPECT_EQ(RespPayload(c), FromHex("00 00 00 00  01 00 00 00  02 00 00 00 02 00 00 00 61 62 00"
                                    "  01 00 00 00  01 00 00 00 6b 00  02 00 00 00 76 77 00"));
}

TEST(ConfigRespMsgCodec, AnswersRoundTripAndEveryTruncationIsRefused) {
  for (const RespCase& c : RespCases()) {
    SCOPED_TRACE(c.name);
    std::string p = RespPayload(c);
    ConfigRespMsg out;
    ASSERT_TRUE(Decode(out, c.features, p));
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(out.item_info, c.items);
    EXPECT_EQ(out.kv_map, c.kv);
    for (size_t n = 0; n < p.size(); ++n) {
      ConfigRespMsg cut;
      EXPECT_FALSE(Decode(cut, c.features, p.substr(0, n))) << "cut at " << n;
    }
  }
}

TEST(ConfigRespMsgCodec, MapsAreReadOnlyWhenTheirFeatureBitIsSet) {
  RespCase c{"", 0x3, 0, {{2, "v"}}, {{"a", "b"}}};
  std::string p = RespPayload(c);
  // Without bits the trailing maps are not read; the payload still decodes
  // as far as the result goes.
  ConfigRespMsg none;
  ASSERT_TRUE(Decode(none, 0x0, p));
  EXPECT_TRUE(none.item_info.empty());
  EXPECT_TRUE(none.kv_map.empty());
}

TEST(ConfigRespMsgCodec, ARepeatedKeyKeepsItsLastValue) {
  const std::string p = FromHex(
      "00 00 00 00  02 00 00 00  02 00 00 00 01 00 00 00 61 00  02 00 00 00 01 00 00 00 62 00"
      "  02 00 00 00  01 00 00 00 6b 00 01 00 00 00 31 00  01 00 00 00 6b 00 01 00 00 00 32 00");
  ConfigRespMsg out;
  ASSERT_TRUE(Decode(out, 0x3, p));
  EXPECT_EQ(out.item_info, (std::map<uint32_t, std::string>{{2, "b"}}));
  EXPECT_EQ(out.kv_map, (std::map<std::string, std::string>{{"k", "2"}}));
}

TEST(ConfigRespMsgCodec, CountsAndLengthsBeyondThePayloadAreRefused) {
  const struct {
    const char* name;
    uint16_t features;
    const char* hex;
  } cases[] = {
      // A count no payload could hold: refused before anything is built.
      {"huge item count", 0x1, "00 00 00 00  ff ff ff ff  02 00 00 00 00 00 00 00 00"},
      {"huge kv count", 0x2, "00 00 00 00  ff ff ff 7f  01 00 00 00 6b 00 01 00 00 00 31 00"},
      {"count one past the entries", 0x2, "00 00 00 00  02 00 00 00  01 00 00 00 6b 00 01 00 00 00 31 00"},
      {"string length past the end", 0x1, "00 00 00 00  01 00 00 00  02 00 00 00 ff ff ff ff 61 00"},
      {"value without its NUL", 0x2, "00 00 00 00  01 00 00 00  01 00 00 00 6b 00 01 00 00 00 31 31"},
      {"key without its NUL", 0x2, "00 00 00 00  01 00 00 00  01 00 00 00 6b 6b 01 00 00 00 31 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConfigRespMsg out;
    EXPECT_FALSE(Decode(out, c.features, FromHex(c.hex)));
  }
}
