// The maps' etcd members where etcd cannot be reached: the daemon's empty
// handle, and a client whose node is not the master (every call answers
// "MGR not master" before it touches the network). Nothing changes, and
// each answer is the one the owner must see.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "etcd/client_app.h"
#include "etcd/etcd_client.h"
#include "support/log_capture.h"

namespace {

struct Maps {
  explicit Maps(std::shared_ptr<etcd::ETCDClient> h) : handle(std::move(h)) {
    osd_map.AttachStateStore(&states);
    osd_map.AttachPoolStore(&pools);
    for (uint16_t osd = 1; osd <= 10; osd++) osd_map.MapOsd(osd, 100, 1, nullptr);
    ec.AttachPoolStore(&pools);
    mirror.AttachPoolStore(&pools);
    standby.AttachPoolStore(&pools);
    std::list<uint16_t> none;
    EXPECT_TRUE(ec.SyncECGroupMapFromLists({3}, {ECGroup{2, 1, 1, {1, 2, 3}}}));
    EXPECT_TRUE(mirror.SyncGroupsFromLists({10}, {OsdGroup{4, 5}}, 0, nullptr, none));
    EXPECT_TRUE(standby.SyncGroupsFromLists({20}, {OsdGroup{6, 7}}));
    pools.SetMapperDirty(true);
  }
  std::shared_ptr<etcd::ETCDClient> handle;
  OsdStateStore states{2};
  OsdMapper osd_map{handle};
  ECMapper ec{&osd_map, handle};
  MirrorMapper mirror{&osd_map, handle};
  StandbyMapper standby{&osd_map, handle};
  PoolStore pools{&mirror, &ec, &standby, &osd_map, false, handle};
};

etcd::ClientApp not_master;

std::shared_ptr<etcd::ETCDClient> NotMasterHandle() {
  auto client =
      std::make_shared<etcd::Client>(std::vector<std::string>{"127.0.0.1:1"}, 1, 3, &not_master, "master", "me");
  return std::make_shared<etcd::ETCDClient>(client);
}

TEST(MapEtcdUnreachable, AnswersAndKeepsEveryMap) {
  struct Row {
    const char* name;
    std::function<int(Maps&)> op;
    // The answer when the call reaches the client; 0 or 1 rows never do.
    int answer;
    const char* line;
  };
  std::string sw = "3:2";
  std::string pair_sw = "10";
  const Row rows[] = {
      {"ec save", [](Maps& m) { return m.ec.SaveToETCD(); }, 35,
       "Failed to save oss ec group mappings, err=(-3,"},
      {"ec load", [](Maps& m) { return m.ec.LoadFromETCD(); }, 35, nullptr},
      {"ec snapshot save", [&](Maps& m) { return m.ec.SaveSnapshotToETCD(NODETYPE_Oss, sw); }, 35,
       "Failed to save oss ec group mappings snapshot"},
      {"ec snapshot load", [](Maps& m) { return m.ec.LoadSnapshotFromETCD(NODETYPE_Oss); }, 35, nullptr},
      {"ec snapshot save, mds", [&](Maps& m) { return m.ec.SaveSnapshotToETCD(NODETYPE_Mds, sw); }, 1, nullptr},
      {"ec snapshot load, mds", [](Maps& m) { return m.ec.LoadSnapshotFromETCD(NODETYPE_Mds); }, 1, nullptr},
      {"mirror save", [](Maps& m) { return m.mirror.SaveToETCD(NODETYPE_Oss); }, 35,
       "Failed to save mirror group mappings"},
      {"mirror save, mds", [](Maps& m) { return m.mirror.SaveToETCD(NODETYPE_Mds); }, 35,
       "Failed to save mirror group mappings"},
      {"mirror load", [](Maps& m) { return m.mirror.LoadFromETCD(NODETYPE_Oss); }, 35, nullptr},
      {"mirror load, client", [](Maps& m) { return m.mirror.LoadFromETCD(NODETYPE_Client); }, 0, nullptr},
      {"mirror snapshot save", [&](Maps& m) { return m.mirror.SaveSnapshotToETCD(NODETYPE_Oss, pair_sw); }, 35,
       "Failed to save mirror group mappings snapshot"},
      {"mirror snapshot load", [](Maps& m) { return m.mirror.LoadSnapshotFromETCD(NODETYPE_Oss); }, 35, nullptr},
      {"mirror snapshot save, mds", [&](Maps& m) { return m.mirror.SaveSnapshotToETCD(NODETYPE_Mds, pair_sw); },
       1, nullptr},
      {"standby save", [](Maps& m) { return m.standby.SaveToETCD(); }, 35,
       "Failed to save standby group mappings"},
      {"standby load", [](Maps& m) { return m.standby.LoadFromETCD(); }, 35, nullptr},
      {"standby snapshot save", [&](Maps& m) { return m.standby.SaveSnapshotToETCD(NODETYPE_Oss, pair_sw); }, 35,
       "Failed to save standby group mappings snapshot"},
      {"standby snapshot load, mds", [](Maps& m) { return m.standby.LoadSnapshotFromETCD(NODETYPE_Mds); }, 1,
       nullptr},
      {"osd save", [](Maps& m) { return m.osd_map.SaveToETCD(); }, 35, "Failed to save osd mappings"},
      {"osd load", [](Maps& m) { return m.osd_map.LoadFromETCD(); }, 35, nullptr},
      {"pool save", [](Maps& m) { return m.pools.SaveToETCD(); }, 35, "Failed to save pool mappings"},
      {"pool load", [](Maps& m) { return m.pools.LoadFromETCD(6); }, 35, nullptr},
  };
  for (bool empty_handle : {true, false}) {
    for (const Row& row : rows) {
      std::string name = std::string(row.name) + (empty_handle ? ", empty handle" : ", not master");
      Maps m(empty_handle ? nullptr : NotMasterHandle());
      LogCapture log;
      bool reaches = row.answer != 0 && row.answer != 1;
      int want = reaches && empty_handle ? 1 : row.answer;
      EXPECT_EQ(row.op(m), want) << name;
      EXPECT_EQ(log.Contains("No etcd client to keep"), reaches && empty_handle) << name << "\n" << log.Text();
      if (row.line != nullptr && !empty_handle) {
        EXPECT_TRUE(log.Contains(row.line)) << name << "\n" << log.Text();
      }
      // Nothing loaded, nothing marked saved.
      EXPECT_TRUE(m.ec.IsChanged()) << name;
      EXPECT_TRUE(m.mirror.IsChanged()) << name;
      EXPECT_TRUE(m.standby.IsChanged()) << name;
      EXPECT_TRUE(m.osd_map.IsChanged()) << name;
      EXPECT_EQ(m.ec.GetSize(), 1u) << name;
      EXPECT_EQ(m.mirror.group(10), (OsdGroup{4, 5})) << name;
      EXPECT_EQ(m.standby.group(20), (OsdGroup{6, 7})) << name;
      EXPECT_TRUE(m.ec.GetSnapshotMasters().empty()) << name;
      EXPECT_TRUE(m.mirror.GetSnapshotGroups().empty()) << name;
      EXPECT_TRUE(m.standby.GetSnapshotGroups().empty()) << name;
      EXPECT_TRUE(m.pools.IsPoolExists(1)) << name;
      // A pool save that reached the client clears the flag even though the
      // write was refused; without a client nothing was tried.
      bool pool_save = std::string(row.name) == "pool save";
      EXPECT_EQ(m.pools.IsMapperDirty(), !(pool_save && !empty_handle)) << name;
    }
  }
}

TEST(MapEtcdUnreachable, MirrorSaveOfATypeWithoutRecordClearsTheFlag) {
  for (NodeType type : {NODETYPE_Client, NODETYPE_Mgr}) {
    Maps m(nullptr);
    EXPECT_EQ(m.mirror.SaveToETCD(type), ZarnErr_OK);
    EXPECT_FALSE(m.mirror.IsChanged());
  }
}

}  // namespace
