// The text records of the maps kept in etcd, through the map members that
// write and read them (no etcd involved).
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/map_fixture.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_quota_stores.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "common/config/serde.h"
#include "support/log_capture.h"

namespace {

using TextMap = std::map<std::string, std::string>;

// An osd map over osds 1..60 (osd 26 among them) with the group maps and a
// pool store whose default pool holds every osd, and pool 2 made empty.
struct Cluster {
  Cluster() {
    osds.osd_map.AttachPoolStore(&pools);
    for (uint16_t osd = 41; osd <= 60; osd++) osds.osd_map.MapOsd(osd, 200, 1, nullptr);
    for (uint16_t osd = 1; osd <= 60; osd++) (void)pools.AddOsd(osd, osd <= 40 ? 100 : 200, 1, true);
    ec.AttachPoolStore(&pools);
    mirror.AttachPoolStore(&pools);
    standby.AttachPoolStore(&pools);
    pools.CreatePool(2, "empty", nullptr, nullptr, nullptr);
  }
  MappedOsds osds{40};
  ECMapper ec{&osds.osd_map, {}};
  MirrorMapper mirror{&osds.osd_map, {}};
  StandbyMapper standby{&osds.osd_map, {}};
  PoolStore pools{&mirror, &ec, &standby, &osds.osd_map, false};
  std::list<uint16_t> no_masters;
};

TEST(ECRecord, ExportWritesTheDoubledComma) {
  Cluster c;
  ASSERT_TRUE(c.ec.SyncECGroupMapFromLists(
      {26, 4, 2, 16}, {ECGroup{4, 2, 0x11, {0x11, 0x12, 0x13, 0x14, 0x15, 0x16}}, ECGroup{2, 1, 1, {1, 2, 3}},
                       ECGroup{2, 1, 4, {4, 5, 6}}, ECGroup{2, 1, 7, {7, 8, 9}}}));
  TextMap out{{"kept", "x"}};
  c.ec.ExportToStringMapUnlocked(out);
  EXPECT_EQ(out.at("1A"), "4,2,11,,11,12,13,14,15,16");
  EXPECT_EQ(out.at("4"), "2,1,1,,1,2,3");
  EXPECT_EQ(out.at("kept"), "x");
  out.erase("kept");
  // Byte order of the keys: group 16 (10) before group 2.
  EXPECT_EQ(serde::ToStr(out), "10=2,1,7,,7,8,9\n1A=4,2,11,,11,12,13,14,15,16\n2=2,1,4,,4,5,6\n4=2,1,1,,1,2,3\n");
}

TEST(ECRecord, ImportTable) {
  struct Case {
    const char* value;
    ECGroup want;
    bool corrupt;
  };
  const Case cases[] = {
      {"4,2,11,,11,12,13,14,15,16", ECGroup{4, 2, 17, {17, 18, 19, 20, 21, 22}}, false},
      {"4,2,11,11,12,13,14,15,16", ECGroup{4, 2, 17, {17, 18, 19, 20, 21, 22}}, false},
      {"4,2,11,,11,12,13,14,15,16,2A", ECGroup{4, 2, 17, {17, 18, 19, 20, 21, 22}}, false},
      {"4,2", ECGroup{}, true},
      {"4,2,11,", ECGroup{}, true},
      {"4,2,11,,11,12,13,14,15", ECGroup{}, true},
  };
  for (const Case& cs : cases) {
    Cluster c;
    LogCapture log;
    TextMap in{{"1A", cs.value}};
    c.ec.ImportFromStringMapUnlocked(in);
    ECGroup got;
    ASSERT_TRUE(c.ec.GetGroup(26, &got)) << cs.value;
    EXPECT_EQ(got.k, cs.want.k) << cs.value;
    EXPECT_EQ(got.m, cs.want.m) << cs.value;
    EXPECT_EQ(got.master, cs.want.master) << cs.value;
    EXPECT_EQ(got.osds, cs.want.osds) << cs.value;
    EXPECT_EQ(log.Contains("Corrupt importMap supplied"), cs.corrupt) << cs.value;
    // A well-formed group joins its master's pool; a corrupt one touches no pool.
    EXPECT_EQ(c.pools.GetPool(1)->HasECGroup(26), !cs.corrupt) << cs.value;
  }
}

TEST(ECRecord, ImportReplacesTheMapAndAcceptsAGroupAlreadyPooled) {
  Cluster c;
  ASSERT_TRUE(c.ec.SyncECGroupMapFromLists({3}, {ECGroup{2, 1, 1, {1, 2, 3}}}));
  ASSERT_EQ(c.pools.AddECGroup(9, 1, false), ZarnErr_OK);
  LogCapture log;
  TextMap in{{"9", "2,1,4,,4,5,6"}};
  c.ec.ImportFromStringMapUnlocked(in);
  ECGroup got;
  EXPECT_FALSE(c.ec.GetGroup(3, &got));
  EXPECT_TRUE(c.ec.GetGroup(9, &got));
  EXPECT_FALSE(log.Contains("ERR")) << log.Text();
}

TEST(ECRecord, SnapshotSwitchList) {
  struct Case {
    std::string switches;
    TextMap want;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"3:17,bad,4:99",
       {{"3", "17"}, {"4", "21"}},
       {"Invalid arg. switch=bad", "Ignore invalid. switch=4:99",
        "Switching group: 3 into snapshot, (master: 16=>17)", "Save group: 4 into snapshot, (master: 21)"}},
      {"3:17,3:18", {{"3", "18"}, {"4", "21"}}, {"Switching group: 3 into snapshot, (master: 16=>18)"}},
      {"", {{"3", "16"}, {"4", "21"}}, {}},
      {"3:16,,", {{"3", "16"}, {"4", "21"}}, {"Switching group: 3 into snapshot, (master: 16=>16)"}},
      {"9:1,3:40", {{"3", "16"}, {"4", "21"}}, {"Ignore invalid. switch=9:1", "Ignore invalid. switch=3:40"}},
  };
  for (const Case& cs : cases) {
    MappedOsds osds;
    ECMapper ec{&osds.osd_map, {}};
    ASSERT_TRUE(
        ec.SyncECGroupMapFromLists({3, 4}, {ECGroup{2, 1, 16, {16, 17, 18}}, ECGroup{2, 1, 21, {21, 22, 23}}}));
    LogCapture log(LogDbg);
    TextMap out;
    ec.MakeSnapshotMapUnlocked(cs.switches, out);
    EXPECT_EQ(out, cs.want) << cs.switches;
    for (const std::string& line : cs.lines) EXPECT_TRUE(log.Contains(line)) << cs.switches << ": " << line;
    // The group map keeps its masters.
    ECGroup g;
    ASSERT_TRUE(ec.GetGroup(3, &g));
    EXPECT_EQ(g.master, 16);
  }
}

TEST(ECRecord, SnapshotSyncAndPatternMap) {
  MappedOsds osds;
  ECMapper ec{&osds.osd_map, {}};
  TextMap snap{{"3", "17"}, {"07", "9"}, {"7", "8"}};
  ec.SyncSnapshotUnlocked(snap);
  // 07 and 7 are one id: the later key in text order wins.
  EXPECT_EQ(ec.GetSnapshotMasters(), (std::map<uint16_t, uint16_t>{{3, 17}, {7, 8}}));

  ASSERT_TRUE(ec.SyncECGroupMapFromLists({1, 2, 5}, {ECGroup{4, 2, 1, {1, 2, 3, 4, 5, 6}},
                                                     ECGroup{8, 3, 7, {7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}},
                                                     ECGroup{4, 2, 20, {20, 21, 22, 23, 24, 25}}}));
  std::map<std::string, std::vector<unsigned short>> patterns{{"stale", {1}}};
  ec.ExportToPatternMap(patterns);
  EXPECT_EQ(patterns, (std::map<std::string, std::vector<unsigned short>>{{"4,2", {1, 5}}, {"8,3", {2}}}));
}

TEST(MirrorRecord, RecordSnapshotAndCopies) {
  Cluster c;
  ASSERT_TRUE(
      c.mirror.SyncGroupsFromLists({10, 3}, {OsdGroup{0x21, 0x35}, OsdGroup{1, 2}}, 0, nullptr, c.no_masters));
  TextMap rec;
  c.mirror.ExportToStringMapUnlocked(rec);
  EXPECT_EQ(serde::ToStr(rec), "3=1,2\nA=21,35\n");

  struct Case {
    std::string switches;
    std::string want10;
  };
  for (const Case& cs : {Case{"10", "35,21"}, Case{"3,10,12", "35,21"}, Case{"010", "21,35"},
                         Case{" 10", "21,35"}, Case{"", "21,35"}, Case{"A", "21,35"}}) {
    LogCapture log(LogDbg);
    TextMap snap;
    c.mirror.MakeSnapshotMapUnlocked(cs.switches, snap);
    EXPECT_EQ(snap.at("10"), cs.want10) << "[" << cs.switches << "]";
    bool switched = cs.want10 == "35,21";
    EXPECT_EQ(log.Contains("Switching group: 10 into snapshot, new (master/slave): 53/33"), switched);
    EXPECT_EQ(log.Contains("Save group: 10 into snapshot, (master/slave): 33/53"), !switched);
  }

  TextMap snap{{"10", "35,21"}, {"4", "21"}};
  LogCapture log;
  c.mirror.SyncSnapshotUnlocked(snap);
  EXPECT_TRUE(log.Contains("Corrupted mirror group mappings snapshot supplied"));
  auto groups = c.mirror.GetSnapshotGroups();
  EXPECT_EQ(groups.at(10), (OsdGroup{0x35, 0x21}));
  EXPECT_EQ(groups.at(4), (OsdGroup{0, 0}));
  // The group map is not the snapshot.
  EXPECT_EQ(c.mirror.group(10), (OsdGroup{0x21, 0x35}));

  std::map<unsigned short, unsigned short> masters{{10, 99}}, slaves;
  c.mirror.getMappingAsMap(masters, slaves);
  EXPECT_EQ(masters, (std::map<unsigned short, unsigned short>{{3, 1}, {10, 99}}));
  EXPECT_EQ(slaves, (std::map<unsigned short, unsigned short>{{3, 2}, {10, 0x35}}));
}

TEST(MirrorRecord, ImportTable) {
  struct Case {
    const char* value;
    OsdGroup want;
    bool corrupt;
  };
  for (const Case& cs : {Case{"21,35", {0x21, 0x35}, false}, Case{"21,35,7", {0x21, 0x35}, false},
                         Case{"21", {0, 0}, true}, Case{"", {0, 0}, true}}) {
    Cluster c;
    LogCapture log;
    TextMap in{{"A", cs.value}};
    c.mirror.ImportFromStringMapUnlocked(in);
    EXPECT_EQ(c.mirror.group(10), cs.want) << cs.value;
    EXPECT_EQ(log.Contains("Corrupted mirror group mappings supplied"), cs.corrupt) << cs.value;
    EXPECT_EQ(c.pools.GetPool(1)->HasGroup(10), !cs.corrupt) << cs.value;
  }
  // A master in no pool loads the group and touches no pool.
  Cluster c;
  TextMap in{{"B", "100,101"}};
  c.mirror.ImportFromStringMapUnlocked(in);
  EXPECT_EQ(c.mirror.group(11), (OsdGroup{0x100, 0x101}));
  EXPECT_FALSE(c.pools.GetPool(1)->HasGroup(11));
}

TEST(StandbyRecord, RecordSnapshotAndImport) {
  Cluster c;
  ASSERT_TRUE(c.standby.SyncGroupsFromLists({10, 2}, {OsdGroup{26, 27}, OsdGroup{5, 6}}));
  TextMap rec;
  c.standby.ExportToStringMapUnlocked(rec);
  EXPECT_EQ(serde::ToStr(rec), "2=5,6\nA=1A,1B\n");

  for (const std::string& sw : {std::string("10"), std::string("010"), std::string("0xA"), std::string("")}) {
    TextMap snap;
    c.standby.MakeSnapshotMapUnlocked(sw, snap);
    EXPECT_EQ(snap, (TextMap{{"10", sw == "10" ? "1B,1A" : "1A,1B"}, {"2", "5,6"}})) << sw;
  }
  TextMap snap{{"10", "1B,1A"}, {"2", "5,6"}};
  c.standby.SyncSnapshotUnlocked(snap);
  EXPECT_EQ(c.standby.GetSnapshotGroups().at(10), (OsdGroup{27, 26}));
  EXPECT_EQ(c.standby.group(10), (OsdGroup{26, 27}));

  struct Case {
    const char* key;
    const char* value;
    uint16_t id;
    OsdGroup want;
    bool corrupt;
  };
  for (const Case& cs : {Case{"A", "1A,1B", 10, {26, 27}, false}, Case{"A", "1A,,1B", 10, {26, 27}, false},
                         Case{"A", "1A", 10, {0, 0}, true}, Case{"a", "1A,1B", 10, {26, 27}, false}}) {
    Cluster fresh;
    LogCapture log;
    TextMap in{{cs.key, cs.value}};
    fresh.standby.ImportFromStringMapUnlocked(in);
    EXPECT_EQ(fresh.standby.group(cs.id), cs.want) << cs.value;
    EXPECT_EQ(log.Contains("Corrupt standby group mappings supplied"), cs.corrupt) << cs.value;
    EXPECT_EQ(fresh.pools.GetPool(1)->HasStandby(cs.id), !cs.corrupt) << cs.value;
  }
  Cluster fresh;
  TextMap in{{"3", "100,101"}};
  fresh.standby.ImportFromStringMapUnlocked(in);
  EXPECT_EQ(fresh.standby.group(3), (OsdGroup{0x100, 0x101}));
  EXPECT_FALSE(fresh.pools.GetPool(1)->HasStandby(3));
}

struct CountingQuotaStores : OsdQuotaStores {
  void AddStore(uint16_t osd, bool quiet) override { added[osd] = quiet; }
  void RemoveStore(uint16_t osd) override { added.erase(osd); }
  std::map<uint16_t, bool> added;
};

TEST(OsdRecord, ExportAndImport) {
  OsdMapper map;
  map.MapOsd(1, 3, 1, nullptr);
  map.MapOsd(26, 300, 1, nullptr);
  map.SetCapacity(26, 1000);
  map.SetCapacity(1, 0);
  TextMap osds, caps;
  map.ExportToStringMapsUnlocked(osds, caps);
  EXPECT_EQ(serde::ToStr(osds), "1=3\n1A=12C\n");
  EXPECT_EQ(serde::ToStr(caps), "1=0\n1A=1000\n");

  OsdStateStore states{2};
  CountingQuotaStores quota;
  OsdMapper loaded;
  PoolStore pools{nullptr, nullptr, nullptr, &loaded, false};
  loaded.AttachStateStore(&states);
  loaded.AttachQuotaStores(&quota);
  loaded.AttachPoolStore(&pools);
  ASSERT_TRUE(states.SyncStatesFromLists({1}, {OsdReachState_Up}, {OsdConsistencyState_Dirty}, false));
  loaded.SetCapacity(30, 5000);
  LogCapture log;
  // 1A and 1a are one osd; 1a comes later in byte order and wins.
  loaded.ImportOsdsUnlocked({{"1", "3"}, {"1A", "12C"}, {"1a", "12D"}});
  loaded.ImportCapacitiesUnlocked({{"1", "abc"}, {"1A", "1000"}});
  EXPECT_EQ(loaded.GetNodeByOsd(1), 3u);
  EXPECT_EQ(loaded.GetNodeByOsd(26), 0x12Du);
  EXPECT_EQ(loaded.GetCapacities(), (std::map<uint16_t, uint64_t>{{1, 0}, {26, 1000}}));
  EXPECT_EQ(loaded.GetCapacityTotal(), 1000u);
  // The known osd keeps its state and gets no WARN; the new one is pend/clean.
  CombinedOsdState s;
  ASSERT_TRUE(states.GetState(1, s));
  EXPECT_EQ(OsdStateStore::StateToStr(s), "up/dirty");
  ASSERT_TRUE(states.GetState(26, s));
  EXPECT_EQ(OsdStateStore::StateToStr(s), "pend/clean");
  for (const std::string& line : log.Lines()) EXPECT_EQ(line.find("lost. osd=1"), std::string::npos) << line;
  EXPECT_TRUE(log.Contains("Failed to find osd in osd_state, consistency state is lost. osd=26"));
  EXPECT_TRUE(log.Contains("Adding default state. osd=26, state=pend/clean"));
  EXPECT_EQ(quota.added, (std::map<uint16_t, bool>{{1, true}, {26, true}}));
  EXPECT_TRUE(pools.GetPool(PoolStore::DEFAULT_POOL_ID)->HasOsd(26));
  EXPECT_TRUE(pools.GetPool(PoolStore::DEFAULT_POOL_ID)->HasOsd(1));
}

TEST(OsdRecord, CapacityTotalFollowsChanges) {
  OsdMapper map;
  map.MapOsd(1, 3, 1, nullptr);
  map.MapOsd(2, 3, 1, nullptr);
  map.SetCapacity(1, 100);
  map.SetCapacity(2, 50);
  map.SetCapacity(1, 70);
  EXPECT_EQ(map.GetCapacityTotal(), 120u);
  map.UnmapOsd(2);
  EXPECT_EQ(map.GetCapacityTotal(), 70u);
  EXPECT_EQ(map.GetCapacity(2), 0u);
}

TEST(MappingChanged, SetByEveryChangeOfTheMaps) {
  Cluster c;
  ASSERT_TRUE(c.ec.SyncECGroupMapFromLists({3}, {ECGroup{2, 1, 1, {1, 2, 3}}}));
  ASSERT_TRUE(c.mirror.SyncGroupsFromLists({10}, {OsdGroup{4, 5}}, 0, nullptr, c.no_masters));
  ASSERT_TRUE(c.standby.SyncGroupsFromLists({20}, {OsdGroup{6, 7}}));
  struct Case {
    const char* name;
    std::function<bool()> change;  // true when the call changed the map
    std::function<bool()> changed;
    std::function<void()> clear;
  };
  auto ec = [&] { return c.ec.IsChanged(); };
  auto mirror = [&] { return c.mirror.IsChanged(); };
  auto standby = [&] { return c.standby.IsChanged(); };
  auto osd = [&] { return c.osds.osd_map.IsChanged(); };
  auto clear_all = [&] {
    c.ec.SetChanged(false);
    c.mirror.SetChanged(false);
    c.standby.SetChanged(false);
    c.osds.osd_map.SetChanged(false);
  };
  uint16_t id = 0;
  const Case cases[] = {
      {"ec map",
       [&] {
         return c.ec.MapECGroup(4, 2, 1, 8, {8, 9, 11}, false, &id) == ZarnErr_OK;
       },
       ec, clear_all},
      {"ec map refused",
       [&] {
         return c.ec.MapECGroup(4, 2, 1, 8, {8, 9, 11}, false, &id) == ZarnErr_OK;
       },
       ec, clear_all},
      {"ec switchover",
       [&] {
         c.ec.switchover(4, 9);
         return true;
       },
       ec, clear_all},
      {"ec switchover unknown",
       [&] {
         c.ec.switchover(99, 9);
         return false;
       },
       ec, clear_all},
      {"ec unmap", [&] { return c.ec.UnmapECGroup(4); }, ec, clear_all},
      {"ec unmap unknown", [&] { return c.ec.UnmapECGroup(4); }, ec, clear_all},
      {"ec sync",
       [&] {
         return c.ec.SyncECGroupMapFromLists({3}, {ECGroup{2, 1, 1, {1, 2, 3}}});
       },
       ec, clear_all},
      {"ec sync refused",
       [&] {
         c.ec.SyncECGroupMapFromLists({3, 4}, {});
         return false;
       },
       ec, clear_all},
      {"mirror map", [&] { return c.mirror.MapGroup(11, 12, 13, 0, false, &id) == ZarnErr_OK; }, mirror,
       clear_all},
      {"mirror switchover",
       [&] {
         c.mirror.switchover(11);
         return true;
       },
       mirror, clear_all},
      {"mirror unmap", [&] { return c.mirror.UnmapGroup(11, 0); }, mirror, clear_all},
      {"mirror unmap unknown", [&] { return c.mirror.UnmapGroup(11, 0); }, mirror, clear_all},
      {"mirror sync",
       [&] {
         return c.mirror.SyncGroupsFromLists({10}, {OsdGroup{4, 5}}, 0, nullptr, c.no_masters);
       },
       mirror, clear_all},
      {"standby map", [&] { return c.standby.MapStandby(21, 14, 15, false, &id) == ZarnErr_OK; }, standby,
       clear_all},
      {"standby switchover",
       [&] {
         c.standby.switchover(21);
         return true;
       },
       standby, clear_all},
      {"standby unmap", [&] { return c.standby.UnmapStandby(21); }, standby, clear_all},
      {"standby sync",
       [&] {
         return c.standby.SyncGroupsFromLists({20}, {OsdGroup{6, 7}});
       },
       standby, clear_all},
      {"osd capacity",
       [&] {
         c.osds.osd_map.SetCapacity(1, 9);
         return true;
       },
       osd, clear_all},
  };
  for (const Case& cs : cases) {
    cs.clear();
    bool did = cs.change();
    EXPECT_EQ(cs.changed(), did) << cs.name;
  }
}

}  // namespace

namespace {

std::string EncodeStore(const PoolStore& store) {
  std::string out;
  EXPECT_TRUE(store.EncodeUnlocked(out));
  return out;
}

TEST(PoolStoreRecord, CountThenPoolsInIdOrder) {
  PoolStore empty{nullptr, nullptr, nullptr, nullptr, true};
  EXPECT_EQ(EncodeStore(empty), std::string(8, '\0'));

  PoolStore store{nullptr, nullptr, nullptr, nullptr, true};
  for (uint16_t id : {7, 2, 5}) store.CreatePool(id, "pool" + std::to_string(id), nullptr, nullptr, nullptr);
  (void)store.AddOsd(26, 300, 5, false);
  std::string rec = EncodeStore(store);
  ASSERT_GE(rec.size(), 10u);
  EXPECT_EQ(rec.substr(0, 10), std::string("\x03\0\0\0\0\0\0\0\x02\0", 10));

  PoolStore back{nullptr, nullptr, nullptr, nullptr, false};
  Decoder dec(rec.data(), static_cast<uint32_t>(rec.size()));
  back.Decode(dec, 6);
  EXPECT_TRUE(dec.Ok());
  std::vector<uint16_t> ids;
  for (const auto& pool : back.GetPoolAsVec()) ids.push_back(pool->GetId());
  EXPECT_EQ(ids, (std::vector<uint16_t>{2, 5, 7}));
  EXPECT_TRUE(back.GetPool(5)->HasOsd(26));
  EXPECT_EQ(back.GetPool(7)->description(), "pool7");
  EXPECT_EQ(EncodeStore(back), rec);
}

TEST(PoolStoreRecord, DecodeFaults) {
  PoolStore two{nullptr, nullptr, nullptr, nullptr, true};
  two.CreatePool(3, "first", nullptr, nullptr, nullptr);
  two.CreatePool(4, "second", nullptr, nullptr, nullptr);
  std::string rec = EncodeStore(two);
  // Pool 4's record renamed to 3: both read, the later one stays.
  std::string same_id = rec;
  size_t second = same_id.find("second") - 4 - 2;
  ASSERT_EQ(same_id[second], '\x04');
  same_id[second] = '\x03';
  struct Case {
    const char* name;
    std::string value;
    bool ok;
    std::map<uint16_t, std::string> want;
  };
  const Case cases[] = {
      {"shorter than the count", std::string(7, '\0'), false, {}},
      {"a repeated id keeps the later pool", same_id, true, {{3, "second"}}},
      {"cut inside the second pool", rec.substr(0, rec.size() - 1), false, {{3, "first"}}},
      {"count beyond the pools", std::string("\x05", 1) + rec.substr(1), false, {{3, "first"}, {4, "second"}}},
  };
  for (const Case& c : cases) {
    PoolStore store{nullptr, nullptr, nullptr, nullptr, false};
    Decoder dec(c.value.data(), static_cast<uint32_t>(c.value.size()));
    store.Decode(dec, 6);
    EXPECT_EQ(dec.Ok(), c.ok) << c.name;
    std::map<uint16_t, std::string> got;
    for (const auto& pool : store.GetPoolAsVec()) got[pool->GetId()] = pool->description();
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
