// The daemon's factory as the App builds it serves every handler that src/
// holds: each handler class found in the sources is what its opcode builds,
// not a stand-in that answers "not supported".
#include <cxxabi.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <typeinfo>

#include <gtest/gtest.h>

#include "app/app_modules.h"
#include "app/served_handlers.h"
#include "net/message/net_message_factory.h"
#include "net/message/pending_msgs.h"
#include "support/log_capture.h"

namespace {

// The handler classes of src/ and the opcode each serves. A handler added to
// src/ without a line here fails HandlerTableNamesEveryHandlerInTheSources.
const std::map<std::string, uint16_t> kHandlers = {
    {"RemoveNodeMsgEx", 1013},
    {"HeartbeatRequestMsgEx", 1019},
    {"HeartbeatMsgEx", 1020},
    {"MapOsdsMsgEx", 1023},
    {"ConfigMsgEx", 1088},
    {"RefreshConfigMsgEx", 1090},
    {"RefreshOsdStatesMsgEx", 1051},
    {"PublishCapacitiesMsgEx", 1059},
    {"RefreshPoolMsgEx", 1070},
    {"SetOsdBlockMsgEx", 2157},
    {"SetOsdConsistencyStatesMsgEx", 1055},
    {"GetOsdConsistencyStatesMsgEx", 1062},
    {"FlushOsdKVMsgEx", 1159},
    {"KvOpMsgEx", 1192},
    {"DelOsdKVMsgEx", 1210},
    {"MirrorPingMsgEx", 1105},
    {"GetAllMgrIpRespMsgEx", 1174},
    {"QueryWorkTimeMsgEx", 1222},
    {"SetExceededQuotaMsgEx", 2077},
    {"GetQuotaInfoMsgEx", 2097},
    {"GetProjectQuotaDataMsgEx", 2125},
    {"BlockIOOpMsgEx", 2185},
    {"WriteChunkMsgEx", 3009},
    {"ReadChunkMsgEx", 3019},
    {"CloseChunkMsgEx", 3007},
    {"UnlinkLocalFileMsgEx", 2011},
    {"FSyncLocalFileMsgEx", 3013},
    {"GetChunkFileAttribsMsgEx", 2017},
    {"RmChunkPathsMsgEx", 2091},
    {"SetLocalAttrMsgEx", 2033},
    {"SetLocalProjectIDMsgEx", 2175},
    {"TruncLocalFileMsgEx", 2021},
    {"ECWriteChunkMsgEx", 3046},
    {"SetChannelDirectMsgEx", 4001},
    {"AckMsgEx", 4003},
    {"AuthenticateChannelMsgEx", 4007},
    {"PeerInfoMsgEx", 4011},
    {"OsdECResyncParamsSettingMsgEx", 9103},
    {"GetLastpingpeerMsgEx", 1143},
    {"ECGetLastPingPeerMsgEx", 9105},
    {"SetLastMirrorCommOverrideMsgEx", 2095},
    {"SetLastECCommOverrideMsgEx", 2199},
    {"SetMirrorGroupMsgEx", 1045},
    {"RemoveMirrorGroupMsgEx", 1060},
    {"SetStandbyGroupMsgEx", 1077},
    {"RemoveStandbyGroupMsgEx", 1081},
    {"SetECGroupMsgEx", 1212},
    {"RemoveECGroupMsgEx", 1216},
    {"StatOsdPathMsgEx", 2031},
    {"UnmapOsdMsgEx", 1027},
    {"AddOsdMsgEx", 1127},
    {"RmOsdMsgEx", 1129},
    {"DownOsdMsgEx", 1135},
    {"UpOsdMsgEx", 1137},
    {"ResyncLocalFileMsgEx", 2083},
    {"OssResyncStartedMsgEx", 2087},
    {"ListChunkDirIncrementalMsgEx", 2089},
    {"GetOssResyncStatsMsgEx", 2093},
    {"ResyncKVMsgEx", 2143},
    // Chunk migration.
    {"MigrateChunkFileMsgEx", 9003},
    {"MigrateLocalFileMsgEx", 9005},
    {"ECMigrateWriteMsgEx", 9007},
    {"MigrateOsdInfoMsgEx", 2211},
    {"GetECRedoStatusMsgEx", 2203},
    {"ECRedoPrepareDataMsgEx", 2205},
    // EC resync on the receiving host.
    {"GetOssECResyncStatsMsgEx", 2201},
    {"ECGetChunkFileXAttrMsgEx", 2207},
    {"ECSetChunkFileXAttrMsgEx", 2209},
    {"OsdECResyncStartedMsgEx", 9101},
    // NIC detection.
    {"RefreshNicsStatesMsgEx", 1052},
    {"DumpNicStatusMsgEx", 1228},
    // Tiering commands.
    {"RefreshS3InfoMsgEx", 1147},
    {"TieringCheckCleanMsgEx", 2137},
    // Bucket links.
    {"BucketLinkChunkOpMsgEx", 2187},
    // Statistics and the debug console.
    {"DebugMsgEx", 1029},
    {"GetClientStatsMsgEx", 1031},
    {"GetHighResStatsMsgEx", 2051},
    {"RequestOssDataMsgEx", 6004},
    {"GetNodeInfoMsgEx", 6007},
};

std::string Demangled(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d != nullptr ? d : t.name();
  std::free(d);
  return out;
}

// The class name without its namespaces ("(anonymous namespace)::X" -> "X").
std::string LastName(const std::string& full) {
  if (full.find('<') != std::string::npos) return full;
  size_t p = full.rfind("::");
  return p == std::string::npos ? full : full.substr(p + 2);
}

// Every "class XxxMsgEx : public ..." in the sources.
std::map<std::string, std::string> HandlerClassesInSources() {
  std::map<std::string, std::string> found;  // class -> file
  static const std::regex kClass(R"((?:class|struct)\s+([A-Za-z0-9_]+MsgEx)\s*(?:final\s*)?:\s*public)");
  for (const auto& e : std::filesystem::recursive_directory_iterator(ZARN_SOURCE_DIR)) {
    const std::string ext = e.path().extension();
    if (!e.is_regular_file() || (ext != ".h" && ext != ".cc")) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string s = text.str();
    for (auto it = std::sregex_iterator(s.begin(), s.end(), kClass); it != std::sregex_iterator(); ++it)
      found[(*it)[1]] = e.path().string();
  }
  return found;
}

}  // namespace

TEST(ServedHandlers, HandlerTableNamesEveryHandlerInTheSources) {
  auto found = HandlerClassesInSources();
  ASSERT_FALSE(found.empty()) << "no handler class found under " << ZARN_SOURCE_DIR;
  for (const auto& [name, file] : found)
    EXPECT_EQ(kHandlers.count(name), 1u) << name << " (" << file << ") has no opcode in the table";
  for (const auto& [name, op] : kHandlers)
    EXPECT_EQ(found.count(name), 1u) << name << " (" << op << ") is no longer in the sources";
}

// The factory of a started App, so whatever the App registers late counts
// too, and the same list called on a bare factory.
TEST(ServedHandlers, EveryHandlerResolvesToItselfNotAStandIn) {
  LogCapture log(LogWarn);
  AppModules m(1, {"nr_conn_listeners=1", "nr_work_queues=1", "nr_workers=1"});
  m.Start();
  NetMessageFactory bare;
  RegisterServedHandlers(bare);
  for (auto* f : {m.app().net_msg_factory(), &bare}) {
    SCOPED_TRACE(f == &bare ? "RegisterServedHandlers" : "App");
    for (const auto& [name, op] : kHandlers) {
      std::unique_ptr<NetMessage> msg(f->CreateMessage(op));
      const std::string got = Demangled(typeid(*msg));
      EXPECT_EQ(LastName(got), name) << "opcode " << op << " builds " << got;
      EXPECT_EQ(dynamic_cast<PendingStandIn*>(msg.get()), nullptr) << "opcode " << op << " is a stand-in";
    }
  }
}
