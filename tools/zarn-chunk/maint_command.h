// The chunk maintenance commands of zarn-chunk (close, unlink, fsync, stat,
// setattr, truncate ...): their shared role options, the call each command
// gets, and the table they join. A command registers itself from its own
// file with a static MaintCommandRegistrar; main() looks commands and their
// options up here. Single-threaded tool.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "handlers/chunk/chunk_client.h"

class NetMessage;

// --mirror G, --standby G, --ec G (a group id as the target, with the
// request's role bit), --forwarded (the forwarded bit, as a master sends),
// --addressed OSD (the header word at offset 18; by default the plain osd
// or 0).
struct MaintRoleOptions {
  int mirror = -1;
  int standby = -1;
  int ec = -1;
  bool forwarded = false;
  int addressed = -1;
};

// The role bits of one request class.
struct MaintRoleBits {
  uint16_t mirror = 0;
  uint16_t standby = 0;
  uint16_t ec = 0;
  uint16_t forwarded = 0;
};

// Takes one role option (with its value); false when `a` is none of them.
// A role given twice, or two roles, is refused at ApplyMaintRole.
bool TakeMaintRoleOption(const std::string& a, const std::function<const char*()>& next, MaintRoleOptions* o,
                         bool* bad);
// Sets the request's role bits and addressed word; the target id (group id
// or `plain_osd`) in *target. False when more than one role is given.
bool ApplyMaintRole(const MaintRoleOptions& o, const MaintRoleBits& bits, uint16_t plain_osd, NetMessage& req,
                    uint16_t* target);

struct MaintCall {
  ChunkClient* client = nullptr;
  ChunkTarget target;  // osd, session, owner and parent of the chunk
  std::string chunk;
  MaintRoleOptions role;
  // The command's own options: value options by name, flags present.
  std::map<std::string, std::string> values;
  std::map<std::string, bool> flags;
  std::string value(const std::string& k, const std::string& dflt = "") const {
    auto it = values.find(k);
    return it == values.end() ? dflt : it->second;
  }
  bool flag(const std::string& k) const { return flags.count(k) != 0; }
};

struct MaintCommand {
  std::string name;
  // Options of the command that take a value ("--size") and flags ("--ec-file").
  std::vector<std::string> value_options;
  std::vector<std::string> flag_options;
  // Exit code: 0 result 0, 1 any other result or failure, 2 usage.
  std::function<int(MaintCall&)> run;
  std::string usage;
};

struct MaintCommandRegistrar {
  explicit MaintCommandRegistrar(MaintCommand c);
};

const MaintCommand* FindMaintCommand(const std::string& name);
// Whether some command takes option `a`: 1 with a value, 2 as a flag, 0 not.
int MaintOptionKind(const std::string& a);
std::string MaintUsage();

// The one-line result the commands print: "result=<name>(<n>)" and the
// control answer's code and text when the server sent one.
std::string AnswerText(const ChunkAnswer& a, uint32_t result);
// Prints the line and returns the exit code for `result`.
int PrintResult(const ChunkAnswer& a, uint32_t result, const std::string& rest);
