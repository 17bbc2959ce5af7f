#include "support/daemon/ec_group_rig.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/local_fs.h"
#include "common/socket_tk.h"
#include "handlers/chunk/chunk_attr_resp_msgs.h"
#include "handlers/chunk/chunk_client.h"
#include "handlers/chunk/read_chunk_msg.h"
#include "handlers/chunk/trunc_local_file_msg.h"
#include "net/sock/standard_socket.h"
#include "tools/common/ec_write_client.h"

using namespace std::chrono_literals;

PathInfo ECTestParent(uint32_t owner, const std::string& entry) {
  PathInfo pi;
  pi.ownerId = owner;
  pi.parentEntryId = entry;
  return pi;
}

ECGroupRig::ECGroupRig(ECLayout layout, PathInfo parent, std::vector<std::string> args)
    : l_(std::move(layout)), parent_(std::move(parent)), args_(std::move(args)), cluster_(l_.daemons) {}

bool ECGroupRig::Start(std::string* why, const std::vector<std::string>& scenario) {
  if (!cluster_.StartStandIn(l_.Scenario(scenario))) return (*why = cluster_.why()), false;
  if (!cluster_.StartAll(60s, args_) || !cluster_.WaitMeshed(30s)) return (*why = cluster_.why()), false;
  return true;
}

std::string ECGroupRig::BlockPath(uint16_t osd, const std::string& chunk) {
  auto [d, n] = l_.Where(osd);
  PathInfo pi = parent_;
  return cluster_.daemon(static_cast<size_t>(d)).osd(n) + "/ec/" + StorageTk::GetFileChunkPath(&pi, chunk);
}

std::string ECGroupRig::BlockFile(uint16_t osd, const std::string& chunk) {
  std::ifstream in(BlockPath(osd, chunk), std::ios::binary);
  if (!in) return "<missing>";
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void ECGroupRig::Place(const std::string& chunk, const ECShadowChunk& shadow) {
  const ECLayoutGroup& g = group();
  for (int c = 0; c < g.k + g.m; ++c) {
    const uint16_t osd = g.osds[static_cast<size_t>(shadow.PositionOf(c))];
    const std::string path = BlockPath(osd, chunk);
    const std::string dir = path.substr(0, path.rfind('/'));
    for (size_t at = 1; at <= dir.size(); ++at)
      if (at == dir.size() || dir[at] == '/') ::mkdir(dir.substr(0, at).c_str(), 0777);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << shadow.ColumnFile(c);
    const int64_t eof = shadow.eof();
    const uint32_t start = shadow.start_index();
    const int64_t bs = shadow.bs();
    ASSERT_EQ(::setxattr(path.c_str(), LocalFS::kEcEofAttr, &eof, sizeof(eof), 0), 0) << path;
    ASSERT_EQ(::setxattr(path.c_str(), LocalFS::kEcStartIndexAttr, &start, sizeof(start), 0), 0);
    ASSERT_EQ(::setxattr(path.c_str(), LocalFS::kEcBlockSizeAttr, &bs, sizeof(bs), 0), 0);
  }
}

std::unique_ptr<StandardSocket> ECGroupRig::ConnectMaster() {
  auto [d, n] = l_.Where(group().master());
  (void)n;
  auto s = std::make_unique<StandardSocket>(AF_INET, SOCK_STREAM, 0, std::list<NicAddress>{});
  IpAddr ip;
  SocketTk::IpstrToAddr(l_.Addr(static_cast<size_t>(d)).c_str(), &ip);
  s->Connect(ip, cluster_.daemon(static_cast<size_t>(d)).port());
  s->SetTcpNoDelay(true);
  return s;
}

int64_t ECGroupRig::Write(const std::string& chunk, int64_t bs, uint32_t start, int64_t off,
                          const std::string& bytes, uint32_t session) {
  ECWriteTarget t;
  t.group = group().id;
  t.block_size = static_cast<uint32_t>(bs);
  t.start_index = start;
  t.session = session;
  t.path_info = parent_;
  auto s = ConnectMaster();
  return ECWriteClient(s.get()).Write(t, chunk, off, bytes.data(), static_cast<int64_t>(bytes.size()));
}

ECReadOutcome ECGroupRig::Read(const std::string& chunk, uint32_t start, int64_t off, int64_t len, int32_t bs) {
  ECReadOutcome r;
  auto s = ConnectMaster();
  ChunkTarget t;
  t.osd = group().id;
  t.session = 7;
  t.path_info = parent_;
  t.read_features = ReadChunkMsg::kEC | ReadChunkMsg::kStripe;
  t.ec_block_size = bs;
  t.ec_start_index = start;
  std::string buf(static_cast<size_t>(len), '\0');
  int64_t got = 0;
  r.word = ChunkClient(s.get()).Read(t, chunk, off, len, buf.data(), &got);
  r.bytes = buf.substr(0, static_cast<size_t>(got));
  return r;
}

ECTruncOutcome ECGroupRig::Truncate(const std::string& chunk, uint32_t start, int64_t size, int64_t bs) {
  using T = TruncLocalFileMsg;
  T m;
  m.header.featureFlags = T::kEC | T::kNsecs;
  m.header.aux16 = group().master();
  m.fsize = size;
  m.eid = chunk;
  m.path_info = parent_;
  m.osd = group().id;
  m.block_size = bs;
  m.start_index = start;
  auto s = ConnectMaster();
  TruncLocalFileRespMsg resp;
  ChunkAnswer a = ChunkClient(s.get(), 120000).Call(m, resp);
  ECTruncOutcome o;
  o.answered = a.ok;
  o.result = a.ok ? resp.result : 0;
  o.special = a.text;
  return o;
}

bool ECGroupRig::SetDown(const std::vector<uint16_t>& down) {
  std::string rows;
  for (const ECLayoutGroup& g : l_.groups)
    for (uint16_t o : g.osds) {
      bool is_down = std::find(down.begin(), down.end(), o) != down.end();
      rows += (rows.empty() ? "" : ",") + std::to_string(o) + (is_down ? ":2:0" : ":0:0");
    }
  return cluster_.Control("osd_states=" + rows);
}

::testing::AssertionResult ECGroupRig::FilesMatch(const std::string& chunk, const ECShadowChunk& shadow,
                                                  bool exact, const std::vector<uint16_t>& skip) {
  const ECLayoutGroup& g = group();
  for (int col = 0; col < g.k + g.m; ++col) {
    const uint16_t osd = g.osds[static_cast<size_t>(shadow.PositionOf(col))];
    if (std::find(skip.begin(), skip.end(), osd) != skip.end()) continue;
    const std::string got = BlockFile(osd, chunk);
    const std::string want = shadow.ColumnFile(col);
    if (exact && got.size() != want.size())
      return ::testing::AssertionFailure() << chunk << " osd " << osd << " column " << col << ": " << got.size()
                                           << " bytes, expected " << want.size();
    if (const std::string diff = CompareColumnFile(got, want); !diff.empty() || (exact && got != want))
      return ::testing::AssertionFailure() << chunk << " osd " << osd << ": " << diff;
    int64_t eof = -1;
    if (::getxattr(BlockPath(osd, chunk).c_str(), LocalFS::kEcEofAttr, &eof, sizeof(eof)) != sizeof(eof))
      eof = -1;
    if (eof != shadow.eof())
      return ::testing::AssertionFailure()
             << chunk << " osd " << osd << ": eof " << eof << ", expected " << shadow.eof();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ECGroupRig::ReadsBack(const std::string& chunk, uint32_t start, int64_t bs,
                                                 const std::string& data, std::chrono::milliseconds patience) {
  const int64_t stripe = group().k * bs;
  ECReadOutcome o;
  // (void): the last outcome is judged below, whether or not it came in time.
  (void)ReadUntil(
      [&] {
        return Read(chunk, start, 0, static_cast<int64_t>(data.size()) + 3 * stripe, static_cast<int32_t>(bs));
      },
      [](const ECReadOutcome& r) { return r.word != -3; }, patience, &o);
  if (o.word != 0) return ::testing::AssertionFailure() << chunk << ": read word " << o.word;
  if (o.bytes != data)
    return ::testing::AssertionFailure()
           << chunk << ": read " << o.bytes.size() << " bytes, expected " << data.size()
           << (o.bytes.size() == data.size() ? " (content differs)" : "");
  return ::testing::AssertionSuccess();
}
