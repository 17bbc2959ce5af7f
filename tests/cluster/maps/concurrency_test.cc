// Readers query states, roles and groups while a writer replaces the maps
// with two alternating versions: every answer must belong wholly to one of
// them. Run under ThreadSanitizer as well (see the closing note of the map
// work for the build line) to show the locking is race-free.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/standby_mapper.h"

namespace {

constexpr uint16_t kOsds = 48;
constexpr uint16_t kPairs = kOsds / 2;

struct Version {
  std::list<uint16_t> osds;
  std::list<uint8_t> reach, consistency;
  std::list<uint16_t> group_ids, masters, slaves;
  std::list<uint16_t> ec_ids;
  std::list<ECGroup> ec_groups;
};

// Version A: up/clean, pair g = (2g-1 master, 2g slave) as group g, EC
// groups of six with the first osd master. Version B: down/dirty, the pairs
// swapped under group g+100, EC groups with the last osd master.
Version MakeVersion(bool b) {
  Version v;
  for (uint16_t osd = 1; osd <= kOsds; osd++) {
    v.osds.push_back(osd);
    v.reach.push_back(b ? OsdReachState_Down : OsdReachState_Up);
    v.consistency.push_back(b ? OsdConsistencyState_Dirty : OsdConsistencyState_Clean);
  }
  for (uint16_t g = 1; g <= kPairs; g++) {
    v.group_ids.push_back(b ? g + 100 : g);
    v.masters.push_back(b ? 2 * g : 2 * g - 1);
    v.slaves.push_back(b ? 2 * g - 1 : 2 * g);
  }
  for (uint16_t g = 0; g < kOsds / 6; g++) {
    ECGroup eg{4, 2, 0, {}};
    for (uint16_t i = 1; i <= 6; i++) eg.osds.push_back(static_cast<uint16_t>(6 * g + i));
    eg.master = b ? eg.osds.back() : eg.osds.front();
    v.ec_ids.push_back(static_cast<uint16_t>(b ? g + 200 : g + 1));
    v.ec_groups.push_back(eg);
  }
  return v;
}

TEST(MapConcurrency, ReadersSeeOneWholeVersion) {
  OsdStateStore store(2);
  MirrorMapper mirror;
  ECMapper ec;
  StandbyMapper standby(nullptr);
  const Version versions[2] = {MakeVersion(false), MakeVersion(true)};
  std::atomic<bool> done{false};
  std::atomic<uint64_t> bad{0}, reads{0};

  auto apply = [&](const Version& v) {
    std::list<uint16_t> promoted, warned;
    ASSERT_TRUE(store.SyncSvrStatesAndGroupInfosByLists(&mirror, v.osds, v.reach, v.consistency, v.group_ids,
                                                        v.masters, v.slaves, 0, promoted, false, true, {},
                                                        nullptr, &warned, nullptr));
    ASSERT_TRUE(ec.SyncECGroupMapFromLists(v.ec_ids, v.ec_groups));
    ASSERT_TRUE(standby.SyncGroupsFromLists(v.group_ids, v.masters, v.slaves));
  };
  apply(versions[0]);

  auto reader = [&](unsigned seed) {
    uint16_t osd = static_cast<uint16_t>(seed % kOsds + 1);
    while (!done.load(std::memory_order_acquire)) {
      osd = static_cast<uint16_t>(osd % kOsds + 1);
      const bool odd = osd % 2 == 1;
      const uint16_t pair = static_cast<uint16_t>((osd + 1) / 2);
      CombinedOsdState s;
      if (!store.GetState(osd, s)) bad++;
      bool a_state = s.reachState == OsdReachState_Up && s.consistencyState == OsdConsistencyState_Clean;
      bool b_state = s.reachState == OsdReachState_Down && s.consistencyState == OsdConsistencyState_Dirty;
      if (!a_state && !b_state) bad++;

      bool is_master = false;
      uint16_t gid = mirror.group_id(osd, &is_master);
      bool a_group = gid == pair && is_master == odd;
      bool b_group = gid == pair + 100 && is_master == !odd;
      if (!a_group && !b_group) bad++;

      gid = standby.standby_id(osd, &is_master);
      if (!(gid == pair && is_master == odd) && !(gid == pair + 100 && is_master == !odd)) bad++;

      uint16_t ec_gid = 0;
      ECState role = ec.GetECState(osd, &ec_gid);
      uint16_t block = static_cast<uint16_t>((osd - 1) / 6);
      bool first = (osd - 1) % 6 == 0, last = (osd - 1) % 6 == 5;
      bool a_ec = ec_gid == block + 1 && role == (first ? ECState_Master : ECState_Member);
      bool b_ec = ec_gid == block + 200 && role == (last ? ECState_Master : ECState_Member);
      if (!a_ec && !b_ec) bad++;

      // The combined export: states and groups of one version together.
      std::list<uint16_t> ids, gids, masters, slaves;
      std::list<uint8_t> reach, cons;
      std::string text;
      store.GetStatesAndGroupsAsLists(&mirror, ids, reach, cons, gids, masters, slaves, text, false, "");
      bool states_a = reach.front() == OsdReachState_Up;
      bool groups_a = gids.front() == 1;
      if (states_a != groups_a || ids.size() != kOsds || gids.size() != kPairs) bad++;
      reads++;
    }
  };

  std::vector<std::thread> readers;
  for (unsigned i = 0; i < 4; i++) readers.emplace_back(reader, i * 7);
  for (int round = 1; round <= 1500; round++) apply(versions[round % 2]);
  done.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
