// zarn-chunk setattr and truncate: one request each, the result and the
// attributes printed on one line. `truncate` with --block-size,
// --block-file-size and --start-index sends the erasure-coded member form.
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/set_local_attr_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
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
  if (c.values.count("--mtime")) {
    if (!ParseTime(c.value("--mtime"), &m.mtime_secs, &m.mtime_nsecs, &ns)) return 2;
    valid |= M::kSetMtime;
  }
  if (c.values.count("--atime")) {
    if (!ParseTime(c.value("--atime"), &m.atime_secs, &m.atime_nsecs, &ns)) return 2;
    valid |= M::kSetAtime;
  }
  if (c.values.count("--uid")) {
    m.user = static_cast<uint32_t>(strtoul(c.value("--uid").c_str(), nullptr, 10));
    valid |= M::kSetUid;
  }
  if (c.values.count("--gid")) {
    m.group = static_cast<uint32_t>(strtoul(c.value("--gid").c_str(), nullptr, 10));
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
  if (!c.values.count("--size")) return 2;
  T m;
  m.fsize = strtoll(c.value("--size").c_str(), nullptr, 0);
  uint16_t f = 0;
  if (c.values.count("--block-size") || c.values.count("--block-file-size") || c.values.count("--start-index")) {
    f |= T::kEC;
    m.block_size = strtoll(c.value("--block-size", "0").c_str(), nullptr, 0);
    m.block_file_size = strtoll(c.value("--block-file-size", "0").c_str(), nullptr, 0);
    m.start_index = static_cast<uint32_t>(strtoul(c.value("--start-index", "0").c_str(), nullptr, 10));
  }
  if (c.values.count("--uid") || c.values.count("--gid")) {
    f |= T::kOwnerIds;
    m.user = static_cast<uint32_t>(strtoul(c.value("--uid", "0").c_str(), nullptr, 10));
    m.group = static_cast<uint32_t>(strtoul(c.value("--gid", "0").c_str(), nullptr, 10));
  }
  if (c.values.count("--project")) {
    f |= T::kProject;
    m.proj = strtoll(c.value("--project").c_str(), nullptr, 0);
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

const MaintCommandRegistrar kSetAttr(MaintCommand{
    "setattr",
    {"--mtime", "--atime", "--uid", "--gid"},
    {"--nsec", "--no-owner-change"},
    RunSetAttr,
    "setattr CHUNK [--mtime S[.NS]] [--atime S[.NS]] [--uid U] [--gid G] [--nsec] [--no-owner-change]"});

const MaintCommandRegistrar kTruncate(MaintCommand{
    "truncate",
    {"--size", "--block-size", "--block-file-size", "--start-index", "--uid", "--gid", "--project"},
    {"--nsec", "--no-attribs", "--group-sum"},
    RunTruncate,
    "truncate CHUNK --size N [--block-size BS --block-file-size N --start-index S] [--uid U --gid G]\n"
    "                    [--project P] [--nsec] [--no-attribs] [--group-sum]"});

}  // namespace
