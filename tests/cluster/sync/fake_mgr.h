// A scripted master mgr for the registration and download tests: each call
// answers what the test set and is counted.
#pragma once

#include <deque>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cluster/sync/mgr_link.h"

struct FakeMgr : MgrLink {
  bool present = true;
  MgrCall registration = MgrCall::Ok;
  // Answers of MapOsds in turn; the last repeats. Failed when empty.
  std::deque<std::vector<ZarnErr>> map_osds_answers;
  bool map_osds_fail = false;
  std::vector<std::vector<OsdPoolPair>> map_osds_sent;
  // Zone verdicts by call order; missing ones are OK.
  std::vector<ZarnErr> zone_answers;
  bool zone_fail = false;
  std::vector<std::pair<uint16_t, uint16_t>> zones_sent;

  MgrCall fetch = MgrCall::Ok;
  std::list<uint16_t> osds;
  std::list<uint32_t> nodes;
  std::list<uint16_t> group_ids, masters, slaves;
  std::list<uint16_t> ec_ids;
  std::list<ECGroup> ec_groups;
  std::vector<std::shared_ptr<Pool>> pools;
  int fetches = 0;
  // Node lists by type (oss 2, mds 1); the root id and flag of the mds list.
  std::map<uint32_t, std::vector<std::shared_ptr<Node>>> node_lists;
  uint32_t root_id = 0;
  bool root_mirrored = false;
  // Node fetches answer Failed while this is above 0 (counted down).
  int node_fetch_failures = 0;

  std::string MasterMgrText() override { return present ? "mgr.m1.1" : ""; }
  MgrCall SendRegistration() override { return present ? registration : MgrCall::NoMgr; }
  MgrCall MapOsds(uint32_t, const std::vector<OsdPoolPair>& pairs, std::vector<ZarnErr>* results) override {
    if (!present) return MgrCall::NoMgr;
    map_osds_sent.push_back(pairs);
    if (map_osds_fail || map_osds_answers.empty()) return MgrCall::Failed;
    *results = map_osds_answers.front();
    if (map_osds_answers.size() > 1) map_osds_answers.pop_front();
    return MgrCall::Ok;
  }
  MgrCall MapZone(uint16_t osd, uint16_t zone, ZarnErr* result) override {
    if (!present) return MgrCall::NoMgr;
    size_t i = zones_sent.size();
    zones_sent.emplace_back(osd, zone);
    if (zone_fail) return MgrCall::Failed;
    *result = i < zone_answers.size() ? zone_answers[i] : ZarnErr_OK;
    return MgrCall::Ok;
  }
  MgrCall Fetch() {
    ++fetches;
    return present ? fetch : MgrCall::NoMgr;
  }
  MgrCall FetchOsdMappings(std::list<uint16_t>* o, std::list<uint32_t>* n) override {
    MgrCall c = Fetch();
    if (c == MgrCall::Ok) *o = osds, *n = nodes;
    return c;
  }
  MgrCall FetchMirrorGroups(std::list<uint16_t>* i, std::list<uint16_t>* m, std::list<uint16_t>* s) override {
    MgrCall c = Fetch();
    if (c == MgrCall::Ok) *i = group_ids, *m = masters, *s = slaves;
    return c;
  }
  MgrCall FetchStandbyGroups(std::list<uint16_t>* i, std::list<uint16_t>* m, std::list<uint16_t>* s) override {
    return FetchMirrorGroups(i, m, s);
  }
  MgrCall FetchECGroups(std::list<uint16_t>* i, std::list<ECGroup>* g) override {
    MgrCall c = Fetch();
    if (c == MgrCall::Ok) *i = ec_ids, *g = ec_groups;
    return c;
  }
  MgrCall FetchNodes(uint32_t type, std::vector<std::shared_ptr<Node>>* n, uint32_t* root, bool* mirrored,
                     ZarnErr* err) override {
    MgrCall c = Fetch();
    if (c == MgrCall::Ok && node_fetch_failures > 0) {
      --node_fetch_failures;
      if (err != nullptr) *err = ZarnErr_RpcSendFailed;
      return MgrCall::Failed;
    }
    if (c != MgrCall::Ok) return c;
    *n = node_lists[type];
    if (root != nullptr) *root = root_id;
    if (mirrored != nullptr) *mirrored = root_mirrored;
    return c;
  }
  MgrCall FetchPools(std::vector<std::shared_ptr<Pool>>* p) override {
    MgrCall c = Fetch();
    if (c == MgrCall::Ok) *p = pools;
    return c;
  }
};
