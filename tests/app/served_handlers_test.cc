// The daemon's factory as the App builds it serves every handler that src/
// holds: each handler class found in the sources is what its opcode builds,
// and every opcode it serves is in the tables below.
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

struct OpMask {
  uint16_t opcode;
  uint16_t mask;
};

// Every request opcode the daemon serves and its accepted feature bits:
// handlers, notices and the answers that reach it as requests alike.
const OpMask kRequestTable[] = {
    {1013, 0x1},    {1019, 0x3f},  {1020, 0xff},   {1023, 0x0},   {1027, 0x0}, {1029, 0x0},    {1031, 0x7},
    {1045, 0x0},    {1051, 0x0},   {1052, 0x0},    {1055, 0x7},   {1059, 0x0}, {1060, 0x0},    {1062, 0x0},
    {1070, 0x0},    {1077, 0x0},   {1081, 0x0},    {1088, 0x3},   {1090, 0x0}, {1127, 0x0},    {1129, 0x0},
    {1135, 0x1},    {1137, 0x0},   {1143, 0x0},    {1147, 0x0},   {1159, 0x1}, {1174, 0x0},    {1192, 0x1},
    {1210, 0x0},    {1212, 0x0},   {1216, 0x0},    {1222, 0x0},   {1225, 0x0}, {1228, 0x0},    {2011, 0x7f},
    {2017, 0x7f},   {2021, 0xfff}, {2031, 0x1},    {2033, 0xff},  {2051, 0x1}, {2077, 0x0},    {2083, 0x1fff},
    {2087, 0x1},    {2089, 0x1},   {2091, 0x5},    {2093, 0x0},   {2095, 0x0}, {2097, 0x0},    {2125, 0x1f},
    {2137, 0x0},    {2143, 0x1},   {2157, 0x3},    {2175, 0xf},   {2185, 0x0}, {2187, 0x17},   {2199, 0x0},
    {2201, 0x0},    {2203, 0x1},   {2205, 0x0},    {2207, 0x0},   {2209, 0x0}, {2211, 0x0},    {3007, 0x3fd},
    {3009, 0x3fff}, {3013, 0x3f},  {3019, 0xffff}, {3046, 0x1ff}, {3047, 0x0}, {4001, 0x0},    {4003, 0x0},
    {4007, 0x0},    {4011, 0x0},   {6004, 0x1},    {6007, 0x0},   {9003, 0xf}, {9005, 0x21ff}, {9007, 0x17f},
    {9008, 0x0},    {9101, 0x0},   {9103, 0x0},    {9105, 0x0},
};

// Every answer opcode the daemon decodes and its accepted feature bits.
const OpMask kResponseTable[] = {
    {1014, 0x0}, {1018, 0x3ff}, {1022, 0x0}, {1024, 0x0},  {1026, 0x0}, {1028, 0x0}, {1030, 0x0}, {1032, 0x7},
    {1040, 0x0}, {1042, 0x0},   {1046, 0x0}, {1048, 0x0},  {1050, 0x0}, {1054, 0x3}, {1056, 0x0}, {1058, 0x0},
    {1061, 0x0}, {1063, 0x0},   {1065, 0x0}, {1067, 0x1},  {1069, 0x0}, {1072, 0x0}, {1074, 0x0}, {1076, 0x0},
    {1078, 0x0}, {1080, 0x0},   {1082, 0x0}, {1084, 0x0},  {1089, 0x3}, {1092, 0x0}, {1094, 0x0}, {1096, 0x0},
    {1105, 0x1}, {1106, 0x0},   {1108, 0x0}, {1110, 0x0},  {1112, 0x0}, {1114, 0x0}, {1116, 0x7}, {1118, 0x0},
    {1120, 0x0}, {1122, 0x0},   {1128, 0x0}, {1130, 0x0},  {1132, 0x0}, {1134, 0x0}, {1136, 0x0}, {1138, 0x0},
    {1144, 0x0}, {1146, 0x2},   {1152, 0x3}, {1154, 0x7},  {1156, 0x0}, {1158, 0x0}, {1160, 0x0}, {1164, 0x0},
    {1166, 0x3}, {1168, 0x0},   {1170, 0x0}, {1179, 0x0},  {1181, 0x0}, {1183, 0x0}, {1185, 0x0}, {1187, 0x0},
    {1189, 0x0}, {1191, 0x0},   {1193, 0x0}, {1195, 0x0},  {1197, 0x0}, {1199, 0x0}, {1201, 0x0}, {1205, 0x0},
    {1209, 0x0}, {1211, 0x0},   {1213, 0x0}, {1215, 0x0},  {1217, 0x0}, {1219, 0x0}, {1223, 0x0}, {1229, 0x0},
    {2002, 0x0}, {2004, 0x0},   {2006, 0x0}, {2008, 0x0},  {2012, 0x0}, {2016, 0x3}, {2018, 0x1}, {2020, 0x0},
    {2022, 0x3}, {2024, 0x1},   {2026, 0x0}, {2030, 0x3},  {2032, 0x0}, {2034, 0x3}, {2036, 0x0}, {2038, 0x0},
    {2040, 0x0}, {2042, 0x3},   {2044, 0x0}, {2046, 0xfe}, {2048, 0x0}, {2050, 0x0}, {2052, 0x7}, {2054, 0x0},
    {2056, 0x0}, {2058, 0x0},   {2060, 0x0}, {2062, 0x0},  {2064, 0x0}, {2070, 0x0}, {2072, 0x0}, {2076, 0x0},
    {2078, 0x0}, {2080, 0x0},   {2082, 0x0}, {2084, 0x0},  {2088, 0x0}, {2090, 0x0}, {2092, 0x1}, {2094, 0x0},
    {2096, 0x0}, {2098, 0x0},   {2100, 0x0}, {2106, 0x0},  {2108, 0x0}, {2110, 0x0}, {2112, 0x0}, {2114, 0x0},
    {2116, 0x0}, {2118, 0x0},   {2120, 0xf}, {2122, 0x0},  {2124, 0x0}, {2126, 0xf}, {2128, 0x1}, {2130, 0x0},
    {2132, 0x0}, {2136, 0x0},   {2138, 0x0}, {2142, 0x0},  {2144, 0x0}, {2150, 0x0}, {2152, 0x0}, {2156, 0x0},
    {2158, 0x0}, {2160, 0x0},   {2172, 0x0}, {2174, 0x2},  {2176, 0x0}, {2180, 0x0}, {2182, 0x0}, {2184, 0x12},
    {2186, 0x0}, {2188, 0x0},   {2190, 0x1}, {2192, 0x0},  {2198, 0x0}, {2200, 0x0}, {2202, 0x0}, {2204, 0x1},
    {2206, 0x0}, {2208, 0x0},   {2210, 0x0}, {3002, 0x3f}, {3004, 0x1}, {3008, 0x7}, {3010, 0x0}, {3014, 0x0},
    {3026, 0x0}, {3028, 0x0},   {3030, 0x0}, {3032, 0x0},  {3034, 0x0}, {3040, 0x1}, {4009, 0x0}, {6006, 0x1},
    {6008, 0x0}, {6010, 0x0},   {7118, 0x0}, {9004, 0x0},  {9006, 0x0}, {9102, 0x0}, {9104, 0x0}, {9106, 0x0},
    {9202, 0x0},
};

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
TEST(ServedHandlers, EveryHandlerResolvesToItself) {
  LogCapture log(LogWarn);
  AppModules m(1, {"nr_conn_listeners=1", "nr_work_queues=1", "nr_workers=1"});
  m.Start();
  NetMessageFactory bare;
  RegisterServedHandlers(bare);
  for (auto* f : {m.app().net_msg_factory(), &bare}) {
    SCOPED_TRACE(f == &bare ? "RegisterServedHandlers" : "App");
    for (const auto& [name, op] : kHandlers) {
      std::unique_ptr<NetMessage> msg(f->CreateMessage(op));
      const NetMessage& built = *msg;
      const std::string got = Demangled(typeid(built));
      EXPECT_EQ(LastName(got), name) << "opcode " << op << " builds " << got;
    }
  }
}

// Every opcode of the App's factory, 0 to 65535: what it serves is exactly
// the two tables, with their feature masks, so a registration lost in a later
// edit shows here instead of refusing that request at run time. An answer is
// what CreateResponseMessage builds; a request is what only CreateMessage
// builds (a handler, a notice that is answered by nothing, or an answer that
// reaches the daemon as a request); anything else is refused as opcode 0.
TEST(ServedHandlers, TheAppFactoryServesExactlyTheTablesOverAllOpcodes) {
  LogCapture log(LogWarn);
  AppModules m(1, {"nr_conn_listeners=1", "nr_work_queues=1", "nr_workers=1"});
  m.Start();
  NetMessageFactory& f = *m.app().net_msg_factory();
  std::map<int, uint16_t> want_req, want_resp, got_req, got_resp;
  for (const auto& e : kRequestTable) want_req[e.opcode] = e.mask;
  for (const auto& e : kResponseTable) want_resp[e.opcode] = e.mask;
  ASSERT_EQ(want_req.size(), 81u);
  ASSERT_EQ(want_resp.size(), 185u);
  for (int op = 0; op < 65536; ++op) {
    std::unique_ptr<NetMessage> resp(f.CreateResponseMessage(static_cast<uint16_t>(op)));
    if (resp) {
      EXPECT_EQ(resp->opcode(), op);
      got_resp[op] = resp->GetFeatureMask();
    }
    std::unique_ptr<NetMessage> msg(f.CreateMessage(static_cast<uint16_t>(op)));
    ASSERT_NE(msg, nullptr);
    if (msg->opcode() != 0) {
      EXPECT_EQ(msg->opcode(), op);
      if (!resp) got_req[op] = msg->GetFeatureMask();
    }
  }
  for (const auto* side : {"request", "answer"}) {
    const bool req = side[0] == 'r';
    const auto& got = req ? got_req : got_resp;
    const auto& want = req ? want_req : want_resp;
    for (const auto& [op, mask] : want) {
      auto it = got.find(op);
      if (it == got.end())
        ADD_FAILURE() << side << " opcode " << op << " is not served";
      else
        EXPECT_EQ(it->second, mask) << side << " opcode " << op << " mask";
    }
    for (const auto& [op, mask] : got)
      EXPECT_EQ(want.count(op), 1u) << side << " opcode " << op << " (mask " << mask
                                    << ") is served but not in the table";
  }
}
