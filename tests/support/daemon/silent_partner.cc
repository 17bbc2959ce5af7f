#include "support/daemon/silent_partner.h"

#include <filesystem>

SilentPartner StartSilentPartner(const DaemonEnv& env, const std::string& opcode,
                                 const std::vector<std::string>& more) {
  SilentPartner p;
  std::filesystem::create_directories(env.dir() / "peer");
  p.peer = std::make_unique<FakePeerProcess>(ZARN_FAKE_PEER_BIN, env.dir() / "peer",
                                             std::vector<std::string>{"--silent", opcode});
  if (!p.peer->ready()) return p;
  std::vector<std::string> scenario = {"first_osd_id=101", "osd_states=101:0:0,102:0:0",
                                       "extra_oss=9:" + std::to_string(p.peer->port()) + ":102",
                                       "mirror_groups=7:101:102"};
  scenario.insert(scenario.end(), more.begin(), more.end());
  p.mgr = env.StartStandIn(scenario);
  return p;
}
