// zarn-chunk setattr and truncate: one request each, the result and the
// attributes printed on one line. `truncate` with --block-size,
// --block-file-size and --start-index sends the erasure-coded member form.
#include <cstdlib>
#include <string>
#include <tuple>

#include <fmt/format.h>

#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "tools/common/tool_cli.h"
#include "tools/zarn-chunk/maint_command.h"

namespace {

std::string AttribsText(const DynamicFileAttribs& a) {
  return fmt::format("version={} size={} blocks={} mtime={}.{:09} atime={}.{:09}", a.storage_version, a.size,
                     a.blocks, a.mtime_sec, a.mtime_nsec, a.atime_sec, a.atime_nsec);
}

// "S" or "S.NS"; false for anything else.
bool ParseTime(const std::string& v, int64_t* sec, int64_t* nsec, bool* has_ns) {
  if (v.empty()) return false;
  char* end = nullptr;
  *sec = strtoll(v.c_str(), &end, 10);
  if (end == v.c_str()) return false;
  if (*end == '.') {
    const char* ns = end + 1;
    *nsec = strtoll(ns, &end, 10);
    if (end == ns) return false;
    *has_ns = true;
  }
  return *end == '\0';
}

int RunSetAttr(MaintCall& c) {
  using M = SetLocalAttrMsg;
  M m;
  bool ns = c.flag("--nsec");
  uint32_t valid = 0;
  for (auto [key, sec, nsec, bit] : {std::tuple{"--mtime", &m.mtime_secs, &m.mtime_nsecs, M::kSetMtime},
                                     std::tuple{"--atime", &m.atime_secs, &m.atime_nsecs, M::kSetAtime}}) {
    if (!c.has(key)) continue;
    if (!ParseTime(c.value(key), sec, nsec, &ns))
      return toolcli::UsageError("zarn-chunk", std::string(key) + ": not S or S.NS: " + c.value(key));
    valid |= bit;
  }
  if (c.has("--uid")) {
    m.user = static_cast<uint32_t>(c.num("--uid", 0));
    valid |= M::kSetUid;
  }
  if (c.has("--gid")) {
    m.group = static_cast<uint32_t>(c.num("--gid", 0));
    valid |= M::kSetGid;
  }
  m.valid_attrs = valid;
  m.eid = c.chunk;
  m.path_info = c.target.path_info;
  uint16_t f = ns ? M::kNsecs : 0;
  if ((valid & (M::kSetUid | M::kSetGid)) && !c.flag("--no-owner-change")) f |= M::kOwnerChange;
  m.header.featureFlags = f;
  MaintRoleBits bits{M::kMirror, M::kStandby, M::kEC, M::kForwarded};
  if (!ApplyMaintRole(c.role, bits, c.target.osd, m, &m.osd)) return 2;
  SetLocalAttrRespMsg r;
  ChunkAnswer a = c.client->Call(m, r);
  return PrintResult(a, r.result, AttribsText(r.attribs));
}

int RunTruncate(MaintCall& c) {
  using T = TruncLocalFileMsg;
  T m;
  m.fsize = c.num("--size", 0);
  uint16_t f = 0;
  if (c.has("--block-size") || c.has("--block-file-size") || c.has("--start-index")) {
    f |= T::kEC;
    m.block_size = c.num("--block-size", 0);
    m.block_file_size = c.num("--block-file-size", 0);
    m.start_index = static_cast<uint32_t>(c.num("--start-index", 0));
  }
  if (c.has("--uid") || c.has("--gid")) {
    f |= T::kOwnerIds;
    m.user = static_cast<uint32_t>(c.num("--uid", 0));
    m.group = static_cast<uint32_t>(c.num("--gid", 0));
  }
  if (c.has("--project")) {
    f |= T::kProject;
    m.proj = c.num("--project", 0);
  }
  if (c.flag("--nsec")) f |= T::kNsecs;
  if (c.flag("--no-attribs")) f |= T::kNoAttribs;
  if (c.flag("--group-sum")) f |= T::kGroupSum;
  m.header.featureFlags = f;
  m.eid = c.chunk;
  m.path_info = c.target.path_info;
  MaintRoleBits bits{T::kMirror, T::kStandby, T::kEC, T::kForwarded};
  if (!ApplyMaintRole(c.role, bits, c.target.osd, m, &m.osd)) return 2;
  TruncLocalFileRespMsg r;
  ChunkAnswer a = c.client->Call(m, r);
  std::string rest = AttribsText(r.attribs);
  if (r.header.featureFlags & TruncLocalFileRespMsg::kGroupSum) rest += fmt::format(" group_sum={}", r.group_sum);
  return PrintResult(a, r.result, rest);
}

using O = MaintOption;

const O kUid{"--uid", O::kNumber, "the owner's user id", false, 0, UINT32_MAX};
const O kGid{"--gid", O::kNumber, "the owner's group id", false, 0, UINT32_MAX};
const O kNsec{"--nsec", O::kFlag, "times in nanoseconds"};

const MaintCommandRegistrar kSetAttr(MaintCommand{
    "setattr",
    {{"--mtime", O::kText, "the modification time, S or S.NS"},
     {"--atime", O::kText, "the access time, S or S.NS"},
     kUid,
     kGid,
     kNsec,
     {"--no-owner-change", O::kFlag, "leave the owner bit off with --uid or --gid"}},
    RunSetAttr,
    "set the chunk's times or owner"});

// A negative size is sent as it is: the daemon refuses it.
const MaintCommandRegistrar kTruncate(MaintCommand{
    "truncate",
    {{"--size", O::kSize, "the new size", true, INT64_MIN},
     {"--block-size", O::kSize, "the erasure-coded member form: the block size"},
     {"--block-file-size", O::kSize, "its block file size"},
     {"--start-index", O::kNumber, "its start index", false, 0, UINT32_MAX},
     kUid,
     kGid,
     {"--project", O::kNumber, "the project id"},
     kNsec,
     {"--no-attribs", O::kFlag, "ask for no attributes"},
     {"--group-sum", O::kFlag, "ask for the group's figure"}},
    RunTruncate,
    "truncate the chunk (the erasure-coded member form with the block options)"});

}  // namespace
