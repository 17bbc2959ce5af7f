// The answers every scenario has: the heartbeat of this mgr to a heartbeat
// request, which is how the daemon finds its master mgr.
#include <string>

#include "answers.h"
#include "common/bit_store.h"
#include "mgr_stand_in.h"
#include "net/message/catalogue/nic_address_codec.h"
#include "net/message/op_codes.h"
#include "nic_net_answers.h"

namespace {

// The heartbeat record as a mgr sends it: version information, the NIC list
// of the scenario (mgr_nics, empty by default), no acknowledgement wanted.
class StandInHeartbeat : public NetMessage {
 public:
  StandInHeartbeat(const StandInScenario& s, uint16_t udp_port)
      : NetMessage(OpCodes::kHeartbeat), s_(s), udp_port_(udp_port) {
    header.featureFlags = 0x08;
  }
  void EncodePayload(Encoder& enc) const override {
    BitStore features;
    features.SetSize(32);
    features.ClearBits();
    features.Encode(enc);
    enc % uint64_t{0} % uint64_t{0};
    enc % uint32_t{4} % uint32_t{0x04070300};
    // version=TEXT announces another version (the peers' gates read it).
    static const std::string kDefault = "0.1.0.stand-in";
    const std::string version = s_.Has("version") ? s_.Str("version") : kDefault;
    enc % encdec::RawStringEnc(version.data(), static_cast<uint32_t>(version.size()), 1);
    enc % encdec::RawStringEnc(s_.name.data(), static_cast<uint32_t>(s_.name.size()), 1);
    enc % encdec::RawStringEnc("", 0, 4);
    enc % s_.node_id % uint32_t{0} % false % s_.master % udp_port_ % s_.tcp_port;
    // mgr_nics: the addresses this mgr is reached at (none: where it answered from).
    EncodeNicList(NicAddressFormat_Ipv4Only, standin::MgrNics(s_), enc);
  }
  bool DecodePayload(const char*, size_t) override { return false; }

 private:
  const StandInScenario& s_;
  uint16_t udp_port_;
};

AnswerRegistrar reg([](AnswerTable& t) {
  t.Add(OpCodes::kHeartbeatRequest,
        [](const StandInRequest& req, StandInContext& ctx) -> std::unique_ptr<NetMessage> {
          ctx.Log("sent heartbeat to=%s master=%d request_features=0x%x", req.from_text.c_str(),
                  ctx.scenario().master ? 1 : 0, static_cast<unsigned>(req.header.featureFlags));
          return std::make_unique<StandInHeartbeat>(ctx.scenario(), ctx.udp_port());
        });
});

}  // namespace
