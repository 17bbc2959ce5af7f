// The chunk maintenance commands of zarn-chunk (close, unlink, fsync, stat,
// setattr, truncate ...): their shared role options, the call each command
// gets, and the table they join. A command registers itself from its own
// file with a static MaintCommandRegistrar; main() makes one subcommand of
// each, with its options. Single-threaded tool.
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
// or 0). The command line takes at most one of the three roles.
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

// Sets the request's role bits and addressed word; the target id (group id
// or `plain_osd`) in *target. False when more than one role is given.
bool ApplyMaintRole(const MaintRoleOptions& o, const MaintRoleBits& bits, uint16_t plain_osd, NetMessage& req,
                    uint16_t* target);

// One option of a command: a text, a number (decimal or 0x, within
// [lo, hi]), a byte size (unit letters k, M, G, T allowed; within [lo, hi])
// or a flag. The command line checks the value before the command runs.
struct MaintOption {
  enum Kind { kText, kNumber, kSize, kFlag };
  std::string name;  // "--size"
  Kind kind = kText;
  std::string help;
  bool required = false;
  int64_t lo = 0;
  int64_t hi = INT64_MAX;
};

struct MaintCall {
  ChunkClient* client = nullptr;
  ChunkTarget target;  // osd, session, owner and parent of the chunk
  std::string chunk;
  MaintRoleOptions role;
  // The command's options that were given: texts, numbers and sizes by
  // name, flags present.
  std::map<std::string, std::string> values;
  std::map<std::string, int64_t> numbers;
  std::map<std::string, bool> flags;
  std::string value(const std::string& k, const std::string& dflt = "") const {
    auto it = values.find(k);
    return it == values.end() ? dflt : it->second;
  }
  int64_t num(const std::string& k, int64_t dflt) const {
    auto it = numbers.find(k);
    return it == numbers.end() ? dflt : it->second;
  }
  bool has(const std::string& k) const { return values.count(k) != 0 || numbers.count(k) != 0; }
  bool flag(const std::string& k) const { return flags.count(k) != 0; }
};

struct MaintCommand {
  std::string name;
  std::vector<MaintOption> options;
  // Exit code: 0 result 0, 1 any other result or failure, 2 usage (the
  // command printed why).
  std::function<int(MaintCall&)> run;
  std::string help;  // one line for the command list
};

struct MaintCommandRegistrar {
  explicit MaintCommandRegistrar(MaintCommand c);
};

const MaintCommand* FindMaintCommand(const std::string& name);
const std::vector<MaintCommand>& MaintCommands();

// The one-line result the commands print: "result=<name>(<n>)" and the
// control answer's code and text when the server sent one.
std::string AnswerText(const ChunkAnswer& a, uint32_t result);
// Prints the line and returns the exit code for `result`.
int PrintResult(const ChunkAnswer& a, uint32_t result, const std::string& rest);
