// The bucket-link chunk operation (2187) through real daemons: three daemons
// with one osd each and the stand-in's 2+1 group 1 (a group 2 over the same
// osds is mastered on another daemon), the tiered bucket behind the fault
// proxy in front of moto_server and the linked bucket on moto itself. Sent
// with zarn-client, each case with and without the code version. One cluster
// start for the whole table:
// - the other operations and the refusals, over records seeded with the
//   record codec while the master's daemon was stopped, read back after its
//   last stop;
// - the export of an on-S3 chunk as parts of an upload the test creates and
//   completes: the object equals the chunk's strips;
// - the export of an erasure-coded chunk laid down in the osds, gathered by
//   the read handler in process.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/chunk_path.h"
#include "storage/kv/kv_test_util.h"
#include "storage/kv/local_kv.h"
#include "support/daemon/daemon_fixture.h"
#include "support/daemon/ec_shadow.h"
#include "support/process/child_process.h"
#include "support/process/ec_layout.h"
#include "support/process/moto_server.h"
#include "support/random_bytes.h"
#include "support/real_parts.h"
#include "support/test_dir.h"
#include "tiering/meta.h"

using namespace std::chrono_literals;

namespace {

constexpr int64_t kMiB = 1 << 20;
const std::vector<std::string> kArgs = {"osd_down_timeout_sec=1", "interval_update_osd_states=1"};

PathInfo Parent() {
  PathInfo pi;
  pi.ownerId = 0x2D;
  pi.parentEntryId = "1-5F3C9D21-1";
  return pi;
}

struct Answer {
  bool answered = false;
  int need_upload = -1;
  int err = -1000;
  int osd = -1;
  std::vector<std::pair<int, std::string>> parts;  // (number, ETag)
  std::string text;
};

class LinkRig {
 public:
  explicit LinkRig(ECLayout layout) : l_(std::move(layout)), cluster_(l_.daemons) {}

  DaemonCluster& cluster() { return cluster_; }
  DaemonInstance& master() { return cluster_.daemon(0); }
  const ECLayout& layout() const { return l_; }

  // One 2187 to the master's daemon; `from` binds the sender's address.
  Answer Send(std::vector<std::string> words, bool with_version, const std::string& from = "") {
    std::vector<std::string> args = {"--host",       l_.Addr(0), "--port", std::to_string(master().port()),
                                     "--timeout-ms", "30000"};
    if (!from.empty()) args.insert(args.end(), {"--bind", from});
    args.push_back("link");
    if (with_version) words.push_back("version=1");
    args.insert(args.end(), words.begin(), words.end());
    const std::string out = cluster_.dir() / "client.txt";
    Child tool(ZARN_CLIENT_BIN, args, {}, out);
    tool.Wait(60s);
    Answer a;
    a.text = ReadFileText(out);
    std::istringstream in(a.text);
    std::string line;
    while (std::getline(in, line)) {
      int n = 0, e = 0, o = 0;
      if (sscanf(line.c_str(), "op=2188 need_upload=%d err=%*[^(](%d) osd=%d", &n, &e, &o) == 3) {
        a.answered = true;
        a.need_upload = n;
        a.err = e;
        a.osd = o;
      }
      char etag[256] = {};
      int num = 0;
      if (sscanf(line.c_str(), "part=%d etag=%255s", &num, etag) == 2) a.parts.emplace_back(num, etag);
    }
    return a;
  }

 private:
  ECLayout l_;
  DaemonCluster cluster_;
};

// The words of one request about chunk `chunk` of group `group`.
std::vector<std::string> Words(int op, const std::string& chunk, std::vector<std::string> more = {},
                               int group = 1) {
  PathInfo pi = Parent();
  std::vector<std::string> w = {"op=" + std::to_string(op),
                                "osd=" + std::to_string(group),
                                "chunk=" + chunk,
                                "owner=" + std::to_string(pi.ownerId),
                                "parent=" + pi.parentEntryId,
                                "put_bid=8",
                                "chunks=4",
                                "strip=1048576",
                                "width=4",
                                "fsize=9961472",
                                "block_size=4096"};
  w.insert(w.end(), more.begin(), more.end());
  return w;
}

// The words of a chunk on S3 in bucket `bucket` (no size given: the record
// keeps its own).
std::vector<std::string> OnS3(int bucket, std::vector<std::string> more = {}) {
  std::vector<std::string> w = {"ons3=1", "bucket=" + std::to_string(bucket), "link=3", "key=linked/src",
                                "s3size=-1"};
  w.insert(w.end(), more.begin(), more.end());
  return w;
}

std::vector<std::string> Join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BucketLinkDaemons, OperationsExportsAndRefusals) {
  ZARN_SKIP_WITHOUT(RealPart::kS3Store, MotoServer::Unavailable(S3Need::kStoreAndBoto3));
  TestDir s3dir;
  MotoServer moto(s3dir.path(), {"tierbucket", "linkbucket"});
  ASSERT_TRUE(moto.ready()) << moto.error();
  const uint16_t proxy_port = FreePort();
  const std::string rules = s3dir.path() + "/rules.json";
  const std::string counts = s3dir.path() + "/counts.json";
  std::ofstream(rules) << "[]";
  Child proxy("/usr/bin/env",
              {"python3", ZARN_FAULT_PROXY, "--port", std::to_string(proxy_port), "--upstream", moto.endpoint(),
               "--rules", rules, "--counts", counts},
              {}, s3dir.path() + "/proxy.out");

  // The tiered file: 9.5 MiB in strips of 1 MiB over 4 chunks.
  const std::string file = RandomBytes(static_cast<size_t>(9 * kMiB + kMiB / 2), 39);
  const std::string file_path = s3dir.path() + "/file.bin";
  std::ofstream(file_path, std::ios::binary) << file;
  // The uploads of the two linked objects, made and completed by the test
  // as the mgr would (one interpreter start each way: they are slow).
  bool ok = false;
  std::istringstream ids(
      moto.Python("s3.put_object(Bucket='tierbucket', Key='linked/src', Body=open('" + file_path +
                      "','rb').read())\n"
                      "for k in ('on-s3', 'gathered', 'preloaded'):\n"
                      "    print(s3.create_multipart_upload(Bucket='linkbucket', Key=k)['UploadId'])",
                  &ok));
  ASSERT_TRUE(ok);
  std::map<std::string, std::string> upload_of;
  ids >> upload_of["on-s3"] >> upload_of["gathered"] >> upload_of["preloaded"];
  ASSERT_FALSE(upload_of["preloaded"].empty());
  // GETs of the tiered object the proxy has seen.
  auto gets = [&] {
    const std::string c = ReadFileText(counts);
    const std::string key = "\"GET /tierbucket/linked/src\": ";
    const size_t at = c.find(key);
    return at == std::string::npos ? 0 : std::atoi(c.c_str() + at + key.size());
  };
  // The parts each export answered, by object.
  std::map<std::string, std::vector<std::pair<int, std::string>>> parts_of;
  std::string ec_data;

  ECLayout l = ECLayoutThreeByOne("blk");
  const std::string proxy_host = "127.0.0.1:" + std::to_string(proxy_port);
  LinkRig rig(l);
  ASSERT_TRUE(rig.cluster().StartStandIn(
      l.Scenario({"s3_buckets=7/" + proxy_host + "/tierbucket,8/" + moto.endpoint() + "/linkbucket",
                  "s3_access=" + moto.access(), "s3_secret=" + moto.secret(),
                  "ec_groups=" + l.ECGroupsText() + ",2:2:1:2:2/3/1", "over_quota_projects=77"})))
      << rig.cluster().why();
  ASSERT_TRUE(rig.cluster().StartAll(60s, kArgs) && rig.cluster().WaitMeshed(30s)) << rig.cluster().why();

  // Records of two tiered chunks on the master osd, written as the tiered
  // chunks store them.
  ASSERT_EQ(rig.master().Stop(30s), 0) << rig.master().Tail(30);
  {
    LocalKV kv;
    ConfigureTestKV(kv, rig.master().osd(1) + "/kv");
    ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
    struct Seed {
      const char* eid;
      uint64_t flags;
      int64_t s3chunk_size;
    };
    for (const Seed& s : {Seed{"LNK-0001", 3, 4096}, Seed{"LNK-0002", 1, 4096}}) {
      tiering::details::Meta m;
      m.flags = s.flags;
      m.block_size = kMiB;
      m.s3chunk_size = s.s3chunk_size;
      ASSERT_EQ(kv.Put(kv::kChunkState, std::string(s.eid) + "_1", m.Pack()), ZarnErr_OK);
    }
  }
  ASSERT_TRUE(rig.master().StartReady(60s, kArgs)) << rig.master().why();

  {
    SCOPED_TRACE("operations and refusals");
    const std::string master_ec = rig.master().osd(1) + "/ec/";
    PathInfo pi = Parent();
    struct Case {
      const char* name;
      std::vector<std::string> words;
      int err;
      int need_upload;
      const char* log;  // a line the master logs, or null
      const char* from = "";
    };
    const Case cases[] = {
        {"needs upload with flags 3", Words(3, "LNK-0001", OnS3(7)), 0, 1, nullptr},
        {"clear the bit", Words(5, "LNK-0001", OnS3(7)), 0, 0, nullptr},
        {"the bit is gone", Words(3, "LNK-0001", OnS3(7)), 0, 0, nullptr},
        {"clear and reset the S3 size", Words(5, "LNK-0002", OnS3(7, {"features=0x10"})), 0, 0, nullptr},
        {"nothing to do", Words(4, "LNK-0001", OnS3(7)), 0, 0, nullptr},
        {"needs upload of a chunk not on S3", Words(3, "LNK-0003"), 1, 0, nullptr},
        {"clear on a chunk not on S3", Words(5, "LNK-0003"), 1, 0, nullptr},
        {"op 0", Words(0, "LNK-0001", OnS3(7)), 1, 0, "Not support op msg=(op=0.LNK-0001"},
        {"op 6", Words(6, "LNK-0001", OnS3(7)), 1, 0, "Not support op msg=(op=6.LNK-0001"},
        {"unknown put_bid, op 2", Words(2, "LNK-0003", {"put_bid=99"}), 1, 0, "No bucket config put_bid=99"},
        {"unknown put_bid, op 3", Words(3, "LNK-0001", Join(OnS3(7), {"put_bid=99"})), 1, 0, nullptr},
        {"unknown put_bid, op 4", Words(4, "LNK-0001", Join(OnS3(7), {"put_bid=99"})), 1, 0, nullptr},
        {"unknown put_bid, op 5", Words(5, "LNK-0001", Join(OnS3(7), {"put_bid=99"})), 1, 0, nullptr},
        {"preload not on S3", Words(1, "LNK-0001", {"s3off=0"}), 1, 0, "Failed sanity check msg=(op=1.LNK-0001"},
        {"preload without offset", Words(1, "LNK-0001", OnS3(7, {"s3off=-1"})), 1, 0, "Failed sanity check"},
        {"preload over quota", Words(1, "LNK-Q", OnS3(7, {"s3off=0", "project=77", "features=0x4"})), 25, 0,
         "Stop getrange err=25 idx=0"},
        {"no such group", Words(4, "LNK-0001", OnS3(7), 99), 3, 0, "Invalid ec group=99"},
        {"master on another node", Words(4, "LNK-0001", OnS3(7), 2), 3, 0,
         "Failed to get osd base path m_osd_id=2"},
        {"chunk id leaving its directory", Words(2, "../x"), 20, 0, "Refused bk chunk op of an invalid chunk id"},
        {"stripe chunk count 0", Words(2, "LNK-0004", {"chunks=0"}), 1, 0, "Invalid stripe chunk count=0"},
        {"strip 0", Words(2, "LNK-0004", {"strip=0"}), 1, 0, "Invalid size strip=0 stripe=0 width=4"},
        {"width 0", Words(2, "LNK-0004", {"width=0"}), 1, 0, "Invalid size strip=1048576 stripe=0 width=0"},
        {"strip of 1 GiB", Words(2, "LNK-0004", {"strip=1073741824"}), 1, 0, "Invalid export size"},
        {"negative block size", Words(2, "LNK-0004", {"block_size=-4096"}), 1, 0, "Invalid export size"},
        {"index overflowing the offset", Words(2, "LNK-0004", {"idx=9223372036854775807"}), 1, 0,
         "Invalid export size"},
        {"empty local chunk of an empty file", Words(2, "LNK-0005", {"fsize=0"}), 1, 0,
         "Unexpected file_size=0 chunk_size=0"},
        {"not from a mgr or mds", Words(4, "LNK-0001", OnS3(7)), 24, 0,
         "Refused bk chunk op from a peer that is no mgr or mds", "127.0.0.9"},
    };
    std::string why;
    const bool other_addr = CanBindAddr("127.0.0.9", &why);
    for (const Case& c : cases) {
      if (*c.from && !other_addr) {
        ADD_FAILURE() << "cannot send from " << c.from << ": " << why;
        continue;
      }
      for (bool version : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (version ? ", with the code version" : ""));
        const size_t mark = rig.master().LogMark();
        Answer a = rig.Send(c.words, version, c.from);
        ASSERT_TRUE(a.answered) << a.text << rig.master().Tail(20);
        EXPECT_EQ(a.err, c.err) << rig.master().Tail(10);
        EXPECT_EQ(a.need_upload, c.need_upload);
        EXPECT_TRUE(a.parts.empty());
        EXPECT_EQ(a.osd, std::stoi(c.words[1].substr(4)));
        if (c.log) {
          EXPECT_TRUE(rig.master().WaitLog(c.log, 5s, mark)) << rig.master().Tail(20);
        }
      }
    }
    // Nothing was made for the refused id, and the refused sizes made no file.
    EXPECT_FALSE(std::filesystem::exists(rig.master().osd(1) + "/ec/x"));
    EXPECT_FALSE(std::filesystem::exists(master_ec + StorageTk::GetFileChunkPath(&pi, "LNK-0004")));
    // The empty file of an export is made where the chunk lives.
    EXPECT_TRUE(std::filesystem::exists(master_ec + StorageTk::GetFileChunkPath(&pi, "LNK-0005")));
    // The preload over quota asked nothing of the bucket.
    EXPECT_EQ(ReadFileText(counts).find("GET /tierbucket"), std::string::npos) << ReadFileText(counts);
  }

  {
    SCOPED_TRACE("export of an on-S3 chunk");
    // The chunk at stripe position 1 of the 9.5 MiB file holds strips 1, 5
    // and 9 of it: 1, 1 and 0.5 MiB.
    const std::string& id = upload_of["on-s3"];
    std::vector<std::pair<int, std::string>>& parts = parts_of["on-s3"];
    for (int64_t idx = 0; idx < 4; ++idx) {
      SCOPED_TRACE(idx);
      const int64_t strip_no = idx * 4 + 1;
      const size_t mark = rig.master().LogMark();
      Answer a = rig.Send(Words(2, "LNK-S3-1",
                                OnS3(7, {"upload=" + id, "s3_key=on-s3", "partno=" + std::to_string(strip_no),
                                         "idx=" + std::to_string(idx), "s3off=" + std::to_string(strip_no * kMiB),
                                         "s3size=" + std::to_string(file.size())})),
                          idx % 2 == 1);
      ASSERT_TRUE(a.answered) << a.text << rig.master().Tail(20);
      EXPECT_EQ(a.err, 0) << rig.master().Tail(20);
      if (idx < 3) {
        ASSERT_EQ(a.parts.size(), 1u);
        EXPECT_EQ(a.parts[0].first, strip_no + 1);
        parts.push_back(a.parts[0]);
      } else {
        EXPECT_TRUE(a.parts.empty());
        EXPECT_TRUE(rig.master().WaitLog("Unexpected idx=3 chunk_off=3145728 chunk_size=2621440", 5s, mark))
            << rig.master().Tail(20);
      }
    }
    // One GET of the tiered object per strip that holds bytes, none for the
    // strip past its end.
    EXPECT_EQ(gets(), 3) << ReadFileText(counts);
  }

  // A preload of the chunk at stripe position 2 (strips 2 and 6 of the
  // file), as the requester sends it strip by strip.
  auto preload = [&](const std::string& chunk, int64_t idx) {
    const int64_t strip_no = idx * 4 + 2;
    return Words(1, chunk,
                 OnS3(7, {"idx=" + std::to_string(idx), "s3off=" + std::to_string(strip_no * kMiB),
                          "s3size=" + std::to_string(file.size())}));
  };
  {
    SCOPED_TRACE("preload of every strip");
    for (int round = 0; round < 2; ++round)
      for (int64_t idx = 0; idx < 2; ++idx) {
        SCOPED_TRACE("round " + std::to_string(round) + " strip " + std::to_string(idx));
        Answer a = rig.Send(preload("LNK-PRE-1", idx), idx == 1);
        ASSERT_TRUE(a.answered) << a.text;
        EXPECT_EQ(a.err, 0) << rig.master().Tail(20);
        // Each block is fetched once; the second round finds it local.
        EXPECT_EQ(gets(), 3 + (round == 0 ? idx + 1 : 2)) << ReadFileText(counts);
      }
    // Every member holds its share of both blocks: the encode of the
    // chunk's bytes by the test itself.
    ECShadowChunk shadow(2, 1, 4096, 0);
    shadow.Write(0, file.substr(2 * kMiB, kMiB) + file.substr(6 * kMiB, kMiB));
    const ECLayoutGroup& g = *l.Group(1);
    PathInfo pi = Parent();
    for (int c = 0; c < 3; ++c) {
      SCOPED_TRACE("column " + std::to_string(c));
      auto [d, n] = l.Where(g.osds[static_cast<size_t>(shadow.PositionOf(c))]);
      const std::string path = rig.cluster().daemon(static_cast<size_t>(d)).osd(n) + "/ec/" +
                               StorageTk::GetFileChunkPath(&pi, "LNK-PRE-1");
      EXPECT_EQ(CompareColumnFile(ReadFileText(path), shadow.ColumnFile(c)), "");
    }
  }
  {
    SCOPED_TRACE("two preloads of one strip at once");
    const std::vector<std::string> w = preload("LNK-PRE-2", 0);
    const int before = gets();
    std::vector<std::unique_ptr<Child>> tools;
    for (int i = 0; i < 2; ++i) {
      std::vector<std::string> args = {"--host", l.Addr(0), "--port", std::to_string(rig.master().port()),
                                       "link"};
      args.insert(args.end(), w.begin(), w.end());
      tools.push_back(std::make_unique<Child>(ZARN_CLIENT_BIN, args, std::vector<std::string>{},
                                              rig.cluster().dir() / ("pre" + std::to_string(i) + ".txt")));
    }
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(tools[static_cast<size_t>(i)]->Wait(60s), 0);
      const std::string out = ReadFileText(rig.cluster().dir() / ("pre" + std::to_string(i) + ".txt"));
      EXPECT_NE(out.find("op=2188 need_upload=0 err=OK(0) "), std::string::npos) << out;
    }
    EXPECT_EQ(gets(), before + 1) << ReadFileText(counts);
  }
  {
    SCOPED_TRACE("export of preloaded strips");
    // Both blocks are in the members' cache files: the strips come through
    // the read handler in process, with no GET.
    const int before = gets();
    for (int64_t idx = 0; idx < 2; ++idx) {
      SCOPED_TRACE(idx);
      const int64_t strip_no = idx * 4 + 2;
      Answer a = rig.Send(
          Words(2, "LNK-PRE-1",
                OnS3(7, {"upload=" + upload_of["preloaded"], "s3_key=preloaded",
                         "partno=" + std::to_string(strip_no), "idx=" + std::to_string(idx),
                         "s3off=" + std::to_string(strip_no * kMiB), "s3size=" + std::to_string(file.size())})),
          idx == 0);
      EXPECT_EQ(a.err, 0) << a.text << rig.master().Tail(20);
      ASSERT_EQ(a.parts.size(), 1u);
      EXPECT_EQ(a.parts[0].first, strip_no + 1);
      parts_of["preloaded"].push_back(a.parts[0]);
    }
    EXPECT_EQ(gets(), before) << ReadFileText(counts);
  }

  {
    SCOPED_TRACE("export of an erasure-coded chunk gathered in process");
    constexpr int64_t kStrip = 64 * 1024;
    ECShadowChunk shadow(2, 1, 4096, 0);
    shadow.Write(0, RandomBytes(static_cast<size_t>(3 * kStrip + 8 * 1024 + 123), 41));
    ec_data = shadow.data();
    const ECLayoutGroup& g = *l.Group(1);
    PathInfo pi = Parent();
    const std::string placed = PlaceECColumnFiles(shadow, g.osds, [&](uint16_t osd) {
      auto [d, n] = l.Where(osd);
      return rig.cluster().daemon(static_cast<size_t>(d)).osd(n) + "/ec/" +
             StorageTk::GetFileChunkPath(&pi, "LNK-EC-1");
    });
    ASSERT_EQ(placed, "");
    const std::string& id = upload_of["gathered"];
    auto words = [&](int64_t idx, int64_t fsize) {
      return Words(
          2, "LNK-EC-1",
          {"upload=" + id, "s3_key=gathered", "partno=" + std::to_string(idx), "chunks=1", "width=1",
           "idx=" + std::to_string(idx), "strip=" + std::to_string(kStrip), "fsize=" + std::to_string(fsize)});
    };
    // The osds are clean once their start-up wait is over.
    Answer first;
    ASSERT_TRUE(WaitFor(
        [&] {
          first = rig.Send(words(0, shadow.eof()), false);
          return first.err == 0;
        },
        40s))
        << first.text << rig.master().Tail(30);
    std::vector<std::pair<int, std::string>>& parts = parts_of["gathered"];
    parts = first.parts;
    for (int64_t idx = 1; idx * kStrip < shadow.eof(); ++idx) {
      SCOPED_TRACE(idx);
      Answer a = rig.Send(words(idx, shadow.eof()), idx % 2 == 1);
      EXPECT_EQ(a.err, 0) << a.text << rig.master().Tail(20);
      ASSERT_EQ(a.parts.size(), 1u);
      EXPECT_EQ(a.parts[0].first, idx + 1);
      parts.push_back(a.parts[0]);
    }
    EXPECT_EQ(parts.size(), 4u);

    // A strip past the chunk's end: the read delivers nothing of it.
    const size_t mark = rig.master().LogMark();
    Answer past = rig.Send(words(4, 5 * kStrip), false);
    EXPECT_EQ(past.err, 1);
    EXPECT_TRUE(past.parts.empty());
    EXPECT_TRUE(rig.master().WaitLog("Failed to read off=262144 len=65536 expect=0", 5s, mark))
        << rig.master().Tail(20);
  }

  {
    SCOPED_TRACE("preload with the bucket down");
    std::ofstream(rules) << R"([{"method": "GET", "key": "linked/src", "action": "503"}])";
    const int before = gets();
    const size_t mark = rig.master().LogMark();
    Answer a = rig.Send(preload("LNK-PRE-3", 1), false);
    ASSERT_TRUE(a.answered) << a.text;
    EXPECT_NE(a.err, 0);
    EXPECT_GT(gets(), before) << "the fetch asked the bucket";
    EXPECT_TRUE(rig.master().WaitLog("Failed to getrange err=" + std::to_string(a.err) + " idx=1", 5s, mark));
    // The block was given up, not left claimed: with the bucket back the
    // same strip preloads.
    std::ofstream(rules) << "[]";
    Answer again = rig.Send(preload("LNK-PRE-3", 1), true);
    EXPECT_EQ(again.err, 0) << again.text << rig.master().Tail(20);
  }

  {
    SCOPED_TRACE("the completed objects");
    std::string py;
    for (const auto& [key, parts] : parts_of) {
      std::string list;
      for (const auto& [n, etag] : parts)
        list += "{'PartNumber': " + std::to_string(n) + ", 'ETag': '" + etag + "'},";
      py += "s3.complete_multipart_upload(Bucket='linkbucket', Key='" + key + "', UploadId='" + upload_of[key] +
            "', MultipartUpload={'Parts': [" + list +
            "]})\n"
            "open('" +
            s3dir.path() + "/" + key + ".bin', 'wb').write(s3.get_object(Bucket='linkbucket', Key='" + key +
            "')['Body'].read())\n";
    }
    bool done = false;
    moto.Python(py, &done);
    EXPECT_TRUE(done);
    // The on-S3 chunk at stripe position 1 holds strips 1, 5 and 9 of the
    // file; the erasure-coded one is the laid-down chunk.
    const std::string want = file.substr(kMiB, kMiB) + file.substr(5 * kMiB, kMiB) + file.substr(9 * kMiB);
    const std::string on_s3 = ReadFileText(s3dir.path() + "/on-s3.bin");
    EXPECT_EQ(on_s3.size(), want.size());
    EXPECT_TRUE(on_s3 == want);
    const std::string preloaded = ReadFileText(s3dir.path() + "/preloaded.bin");
    EXPECT_TRUE(preloaded == file.substr(2 * kMiB, kMiB) + file.substr(6 * kMiB, kMiB));
    const std::string gathered = ReadFileText(s3dir.path() + "/gathered.bin");
    EXPECT_EQ(gathered.size(), ec_data.size());
    EXPECT_TRUE(gathered == ec_data);
  }

  // What the operations left in the records.
  ASSERT_EQ(rig.master().Stop(30s), 0) << rig.master().Tail(30);
  LocalKV kv;
  ConfigureTestKV(kv, rig.master().osd(1) + "/kv");
  ASSERT_EQ(kv.OpenDB(), ZarnErr_OK);
  std::string v1, v2;
  ASSERT_EQ(kv.Get(kv::kChunkState, "LNK-0001_1", &v1), ZarnErr_OK);
  ASSERT_EQ(kv.Get(kv::kChunkState, "LNK-0002_1", &v2), ZarnErr_OK);
  tiering::details::Meta m1, m2;
  ASSERT_TRUE(m1.Unpack(v1));
  ASSERT_TRUE(m2.Unpack(v2));
  EXPECT_EQ(m1.flags.load(), 2u);
  EXPECT_EQ(m1.s3chunk_size.load(), 4096);
  EXPECT_EQ(m2.flags.load(), 0u);
  EXPECT_EQ(m2.s3chunk_size.load(), 0);
  // The preloaded blocks are filled, the one whose first fetch failed too.
  std::string v3, v4;
  ASSERT_EQ(kv.Get(kv::kChunkState, "LNK-PRE-1_1", &v3), ZarnErr_OK);
  ASSERT_EQ(kv.Get(kv::kChunkState, "LNK-PRE-3_1", &v4), ZarnErr_OK);
  tiering::details::Meta m3, m4;
  ASSERT_TRUE(m3.Unpack(v3));
  ASSERT_TRUE(m4.Unpack(v4));
  EXPECT_EQ(m3.BlockMapToStr(), "0=8 1=8 ");
  EXPECT_EQ(m4.BlockMapToStr(), "1=8 ");
}

}  // namespace
