// The daemon's own factory, as the App builds it, serves the real answer
// classes of the metadata servers' and the mgr's records: each opcode's
// fixture decodes, the same fixture one byte short does not, the feature
// mask is the class's, and a header with a bit outside it is refused before
// the codec runs.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app_modules.h"
#include "net/message/net_message_factory.h"
#include "net/message/net_message_header.h"
#include "net/message/op_codes.h"
#include "support/daemon/record_answer_fixtures.h"

namespace {

bool DecodesAs(NetMessageFactory& f, uint16_t op, uint16_t features, const std::string& payload) {
  std::unique_ptr<NetMessage> m(f.CreateResponseMessage(op));
  if (!m) return false;
  m->header.featureFlags = features;
  char* copy = static_cast<char*>(std::malloc(payload.size() + 1));
  std::memcpy(copy, payload.data(), payload.size());
  m->AdoptReceiveBuffer(copy);
  return m->DecodePayload(copy, payload.size());
}

}  // namespace

TEST(RecordAnswers, TheDaemonFactoryServesTheRealClasses) {
  AppModules modules(1, {"nr_conn_listeners=1", "nr_work_queues=1", "nr_workers=1"});
  modules.Start();
  NetMessageFactory& f = *modules.app().net_msg_factory();
  for (const auto& fx : record_fixtures::WellFormed()) {
    SCOPED_TRACE(OpCodes::ToStr(fx.opcode));
    std::unique_ptr<NetMessage> m(f.CreateResponseMessage(fx.opcode));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetFeatureMask(), fx.mask);
    EXPECT_TRUE(DecodesAs(f, fx.opcode, fx.features, fx.payload));
    EXPECT_FALSE(DecodesAs(f, fx.opcode, fx.features, fx.payload.substr(0, fx.payload.size() - 1)));
    // A feature bit outside the mask: refused by the framework.
    const uint16_t outside = static_cast<uint16_t>(~fx.mask & (fx.mask + 1));
    std::string buf(NetMessageHeader::kLength, '\0');
    buf += fx.payload;
    NetMessageHeader h;
    h.opcode = fx.opcode;
    h.featureFlags = fx.features | outside;
    h.msgLength = static_cast<uint32_t>(buf.size());
    Encoder enc(buf.data(), NetMessageHeader::kLength);
    h.Encode(enc);
    std::unique_ptr<NetMessage> refused(f.CreateMessage(buf.data(), buf.size()));
    EXPECT_EQ(refused->opcode(), OpCodes::kInvalid);
    h.featureFlags = fx.features;
    Encoder again(buf.data(), NetMessageHeader::kLength);
    h.Encode(again);
    std::unique_ptr<NetMessage> taken(f.CreateMessage(buf.data(), buf.size()));
    EXPECT_EQ(taken->opcode(), fx.opcode);
  }
  for (const auto& fx : record_fixtures::Hostile()) {
    SCOPED_TRACE(OpCodes::ToStr(fx.opcode));
    EXPECT_FALSE(DecodesAs(f, fx.opcode, fx.features, fx.payload));
  }
}
