// zarn-chunk close, unlink, fsync and stat: one request each, the result and
// the attributes printed on one line.
#include <fmt/format.h>

#include "handlers/chunk/close_chunk_msg.h"
#include "handlers/chunk/fsync_local_file_msg.h"
#include "handlers/chunk/get_chunk_file_attribs_msg.h"
#include "handlers/chunk/unlink_local_file_msg.h"
#include "net/message/plain_resp_msgs.h"
#include "tools/zarn-chunk/maint_command.h"

namespace {

std::string AttribsText(const DynamicFileAttribs& a) {
  return fmt::format("version={} size={} blocks={} mtime={}.{:09} atime={}.{:09}", a.storage_version, a.size,
                     a.blocks, a.mtime_sec, a.mtime_nsec, a.atime_sec, a.atime_nsec);
}

// The file handle of the write path's chunks ("0#<chunk>").
std::string Fh(const MaintCall& c) { return c.value("--fh", "0#" + c.chunk); }

int RunClose(MaintCall& c) {
  CloseChunkMsg m;
  m.sfid = c.target.session;
  m.fh = Fh(c);
  m.path_info = c.target.path_info;
  m.header.featureFlags = static_cast<uint16_t>((c.flag("--nsec") ? CloseChunkMsg::kNanoseconds : 0) |
                                                (c.flag("--no-attribs") ? CloseChunkMsg::kNoAttribs : 0));
  MaintRoleBits bits{CloseChunkMsg::kMirror, CloseChunkMsg::kStandby, CloseChunkMsg::kEC,
                     CloseChunkMsg::kForwarded};
  if (!ApplyMaintRole(c.role, bits, c.target.osd, m, &m.osd)) return 2;
  CloseChunkRespMsg r;
  ChunkAnswer a = c.client->Call(m, r);
  return PrintResult(a, r.result, AttribsText(r.attribs));
}

using O = MaintOption;

const O kFh{"--fh", O::kText, "the file handle (default 0#CHUNK)"};

const MaintCommandRegistrar kClose(MaintCommand{
    "close",
    {kFh, {"--nsec", O::kFlag, "times in nanoseconds"}, {"--no-attribs", O::kFlag, "ask for no attributes"}},
    RunClose,
    "close the chunk's file of the session"});

int RunUnlink(MaintCall& c) {
  UnlinkLocalFileMsg m;
  m.eid = c.chunk;
  m.path_info = c.target.path_info;
  MaintRoleBits bits{UnlinkLocalFileMsg::kMirror, UnlinkLocalFileMsg::kStandby, UnlinkLocalFileMsg::kEC,
                     UnlinkLocalFileMsg::kForwarded};
  if (!ApplyMaintRole(c.role, bits, c.target.osd, m, &m.osd)) return 2;
  UnlinkLocalFileRespMsg r;
  ChunkAnswer a = c.client->Call(m, r);
  return PrintResult(a, static_cast<uint32_t>(r.value), "");
}

int RunFsync(MaintCall& c) {
  FSyncLocalFileMsg m;
  m.sid = c.target.session;
  m.fh = Fh(c);
  m.header.featureFlags = static_cast<uint16_t>((c.flag("--check-only") ? FSyncLocalFileMsg::kCheckOnly : 0) |
                                                (c.flag("--crash-check") ? FSyncLocalFileMsg::kCrashCheck : 0));
  MaintRoleBits bits{FSyncLocalFileMsg::kMirror, FSyncLocalFileMsg::kStandby, FSyncLocalFileMsg::kEC,
                     FSyncLocalFileMsg::kForwarded};
  if (!ApplyMaintRole(c.role, bits, c.target.osd, m, &m.osd)) return 2;
  FSyncLocalFileRespMsg r;
  ChunkAnswer a = c.client->Call(m, r);
  return PrintResult(a, static_cast<uint32_t>(r.value), "");
}

int RunStat(MaintCall& c) {
  GetChunkFileAttribsMsg m;
  m.eid = c.chunk;
  m.path_info = c.target.path_info;
  m.header.featureFlags = c.flag("--nsec") ? GetChunkFileAttribsMsg::kNanoseconds : 0;
  MaintRoleBits bits{GetChunkFileAttribsMsg::kMirror, GetChunkFileAttribsMsg::kStandby,
                     GetChunkFileAttribsMsg::kEC, GetChunkFileAttribsMsg::kForwarded};
  if (!ApplyMaintRole(c.role, bits, c.target.osd, m, &m.osd)) return 2;
  GetChunkFileAttribsRespMsg r;
  ChunkAnswer a = c.client->Call(m, r);
  return PrintResult(a, r.result, AttribsText(r.attribs));
}

const MaintCommandRegistrar kUnlink(MaintCommand{"unlink", {}, RunUnlink, "remove the chunk"});
const MaintCommandRegistrar kFsync(MaintCommand{"fsync",
                                                {kFh,
                                                 {"--check-only", O::kFlag, "only check, sync nothing"},
                                                 {"--crash-check", O::kFlag, "check the session survived"}},
                                                RunFsync,
                                                "sync the chunk's file of the session"});
const MaintCommandRegistrar kStat(MaintCommand{
    "stat", {{"--nsec", O::kFlag, "times in nanoseconds"}}, RunStat, "the chunk's attributes"});

}  // namespace
