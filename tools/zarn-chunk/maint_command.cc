#include "tools/zarn-chunk/maint_command.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "common/zarn_err.h"
#include "net/message/net_message.h"
#include "net/message/special_resp_msg.h"

namespace {

std::vector<MaintCommand>& Table() {
  static std::vector<MaintCommand> t;
  return t;
}

}  // namespace

MaintCommandRegistrar::MaintCommandRegistrar(MaintCommand c) { Table().push_back(std::move(c)); }

const MaintCommand* FindMaintCommand(const std::string& name) {
  for (const MaintCommand& c : Table())
    if (c.name == name) return &c;
  return nullptr;
}

const std::vector<MaintCommand>& MaintCommands() { return Table(); }

bool ApplyMaintRole(const MaintRoleOptions& o, const MaintRoleBits& bits, uint16_t plain_osd, NetMessage& req,
                    uint16_t* target) {
  int roles = (o.mirror >= 0) + (o.standby >= 0) + (o.ec >= 0);
  if (roles > 1) return false;
  uint16_t f = req.header.featureFlags;
  *target = plain_osd;
  if (o.mirror >= 0) {
    f |= bits.mirror;
    *target = static_cast<uint16_t>(o.mirror);
  } else if (o.standby >= 0) {
    f |= bits.standby;
    *target = static_cast<uint16_t>(o.standby);
  } else if (o.ec >= 0) {
    f |= bits.ec;
    *target = static_cast<uint16_t>(o.ec);
  }
  if (o.forwarded) f |= bits.forwarded;
  req.header.featureFlags = f;
  req.header.aux16 = o.addressed >= 0 ? static_cast<uint16_t>(o.addressed) : (roles == 0 ? plain_osd : 0);
  return true;
}

std::string AnswerText(const ChunkAnswer& a, uint32_t result) {
  if (a.opcode == SpecialRespMsg::kOpcode) return fmt::format("special={} text=\"{}\"", a.code, a.text);
  if (!a.ok) return fmt::format("unexpected answer opcode={}", a.opcode);
  return fmt::format("result={}({})", ZarnErrName(static_cast<ZarnErr>(result)), result);
}

int PrintResult(const ChunkAnswer& a, uint32_t result, const std::string& rest) {
  std::string line = AnswerText(a, result);
  if (a.ok && !rest.empty()) line += " " + rest;
  printf("%s\n", line.c_str());
  return a.ok && result == 0 ? 0 : 1;
}
