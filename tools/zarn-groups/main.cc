// zarn-groups: builds mirror, standby or erasure-coded groups from the osds
// that have none yet and asks the master mgr to set them. It downloads the
// storage nodes, the osd map, the existing groups of every kind and the pools
// from the mgr, asks each storage node for its osd sizes (mirror and EC), runs
// the creator and prints its lines as they come.
//
//   zarn-groups --mgr HOST:PORT --kind mirror|standby|ec [--k N --m N]
//               [--node-type N] [--dry-run] [--force] [--unique-ids]
//               [--local-ip IP] [--log PATH] [--log-level N]
//
// Exit status: 0 all groups made cleanly and set (or a clean dry run); 1 the
// mgr refused a group or could not be reached while setting; 2 bad arguments
// or a failed download; 3 generation ended with a warning (the groups are set
// only with --force); 4 nothing to do or generation stopped early.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <list>
#include <memory>
#include <string>

#include "app/app_mgr_link.h"
#include "app/served_handlers.h"
#include "cluster/groups/ec_group_creator.h"
#include "cluster/groups/pair_group_creator.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_group_table.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/map_downloads.h"
#include "common/logger.h"
#include "common/process_registry.h"
#include "common/string_tk.h"
#include "net/message/net_message_factory.h"
#include "net/server/node_conn_pool_env.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"
#include "tools/common/tool_cli.h"

namespace {

struct Options {
  std::string mgr_host = "127.0.0.1";
  uint16_t mgr_port = 0;
  std::string kind;
  int k = 0;
  int m = 0;
  uint32_t node_type = NODETYPE_Oss;
  bool dry_run = false;
  bool force = false;
  bool unique_ids = false;
  std::string local_ip = "127.0.0.1";
  std::string log_path;
  int log_level = LogInfo;
};

// The command line into *o; -1 to go on, else the exit code.
int ParseArgs(int argc, char** argv, Options* o) {
  CLI::App app{
      "Builds mirror, standby or erasure-coded groups from the osds that have none yet and asks the master\n"
      "mgr to set them."};
  toolcli::Setup(app, "zarn-groups");
  app.footer(
      "Exit status: 0 all groups made cleanly and set (or a clean dry run); 1 the mgr refused a group or\n"
      "could not be reached while setting; 2 bad arguments or a failed download; 3 generation ended with a\n"
      "warning (the groups are set only with --force); 4 nothing to do or generation stopped early.");
  app.add_option_function<std::string>(
         "--mgr",
         [o](const std::string& t) {
           const size_t colon = t.rfind(':');
           uint64_t v = 0;
           if (colon == std::string::npos || !toolcli::ParseUint(t.substr(colon + 1), 65535, &v) || v == 0)
             throw CLI::ValidationError("--mgr", "not HOST:PORT: " + t);
           o->mgr_host = t.substr(0, colon);
           o->mgr_port = static_cast<uint16_t>(v);
         },
         "the master mgr")
      ->type_name("HOST:PORT")
      ->required();
  app.add_option("--kind", o->kind, "the kind of groups")
      ->check(CLI::IsMember({"mirror", "standby", "ec"}))
      ->required();
  toolcli::AddInt(app, "--k", &o->k, "ec: data columns", 0, 65535);
  toolcli::AddInt(app, "--m", &o->m, "ec: parity columns", 0, 65535);
  toolcli::AddInt(app, "--node-type", &o->node_type, "mirror: 1 metadata servers, 2 storage servers (2)", 1, 2);
  app.add_flag("--dry-run", o->dry_run, "make the groups, set none");
  app.add_flag("--force", o->force, "set the groups after a warning");
  app.add_flag("--unique-ids", o->unique_ids, "standby: ids of their own");
  app.add_option("--local-ip", o->local_ip, "the address to talk from")->capture_default_str();
  app.add_option("--log", o->log_path, "the log file (none by default)");
  toolcli::AddInt(app, "--log-level", &o->log_level, "its level", 0, LogCtx);
  if (int rc = toolcli::Parse(app, argc, argv); rc >= 0) return rc;
  if (o->kind == "ec" && (o->k == 0 || o->m == 0))
    return toolcli::UsageError("zarn-groups", "--kind ec wants --k and --m");
  return -1;
}

bool Nic(const std::string& ip, NicAddress* out) {
  out->name = "nic0";
  out->ip.type = IpAddrType_V4;
  return inet_pton(AF_INET, ip.c_str(), out->ip.addr) == 1;
}

// What the creators read, filled from the mgr.
struct Cluster {
  NodeStoreServers mgrs{NODETYPE_Mgr, true};
  NodeStoreServers oss{NODETYPE_Oss, true};
  NodeStoreServers mds{NODETYPE_Mds, true};
  OsdMapper osd_map;
  OsdMapper free_osds;
  MirrorMapper mirror{&osd_map, nullptr};
  StandbyMapper standby{&osd_map, nullptr};
  ECMapper ec{&osd_map, nullptr};
  PoolStore pools{&mirror, &ec, &standby, &osd_map, true};
};

bool Download(AppMgrLink& link, Cluster& c) {
  ClusterView view;
  view.osd_map = &c.osd_map;
  view.mirror_map = &c.mirror;
  view.standby_map = &c.standby;
  view.ec_map = &c.ec;
  view.pool_store = &c.pools;
  const struct {
    const char* what;
    std::function<bool()> run;
  } steps[] = {
      {"nodes", [&] { return MapDownloads::Nodes(link, &c.oss, &c.mds); }},
      {"osd mappings", [&] { return MapDownloads::OsdMappings(link, view); }},
      {"mirror groups", [&] { return MapDownloads::MirrorGroups(link, view); }},
      {"standby groups", [&] { return MapDownloads::StandbyGroups(link, view); }},
      {"ec groups", [&] { return MapDownloads::ECGroups(link, view); }},
      {"pools", [&] { return MapDownloads::Pools(link, view); }},
  };
  for (const auto& s : steps) {
    if (!s.run()) {
      std::cerr << "zarn-groups: failed to download " << s.what << " from the mgr" << std::endl;
      return false;
    }
  }
  std::list<uint16_t> osds;
  std::list<uint32_t> nodes;
  c.osd_map.GetMappingAsLists(osds, nodes);
  return c.free_osds.SyncOsdsFromLists(osds, nodes);
}

template <class Groups>
std::list<uint16_t> Ids(const Groups& groups) {
  std::list<uint16_t> ids, masters, seconds;
  groups.GetMappingAsLists(ids, masters, seconds);
  return ids;
}

int Finish(ZarnErr generated, bool created) {
  if (!created) return 1;
  if (generated == ZarnErr_OK) return 0;
  return generated == ZarnErr_InvalidArgument ? 3 : 4;
}

int RunPairs(const Options& o, PairGroupCreator& creator, const OsdGroupTable& existing, OsdMapper& free_osds) {
  std::list<uint16_t> ids, masters, seconds;
  existing.GetMappingAsLists(ids, masters, seconds);
  // One group at a time: a group naming an osd that is not free (unknown,
  // or in two groups) must not leave the members of later groups free.
  auto id = ids.begin();
  auto s = seconds.begin();
  for (auto m = masters.begin(); m != masters.end() && s != seconds.end(); ++m, ++s, ++id) {
    std::list<uint16_t> one_master = {*m}, one_second = {*s};
    if (creator.RmOsdsFromExistingGroups(&one_master, &one_second)) continue;
    std::cerr << "zarn-groups: group " << *id << " names an osd that is not free: " << *m << ", " << *s
              << std::endl;
    (void)free_osds.UnmapOsd(*s);
  }
  std::list<uint16_t> new_ids;
  std::list<OsdGroup> groups;
  ZarnErr r = creator.GenerateGroups(&new_ids, &groups, &ids);
  if (o.dry_run) {
    auto new_id = new_ids.begin();
    for (const OsdGroup& g : groups)
      std::cout << "Dry run: group " << *new_id++ << " -> " << g.master << ", " << g.slave << std::endl;
  }
  bool created = creator.CreateGroups(r, &new_ids, &groups);
  return Finish(r, created);
}

int RunEC(const Options& o, Cluster& c, ECGroupCreator& creator) {
  std::list<uint16_t> ids;
  std::list<ECGroup> existing;
  c.ec.GetMappingAsLists(ids, existing);
  auto id = ids.begin();
  for (const ECGroup& g : existing) {
    std::list<ECGroup> one = {g};
    if (!creator.RmOsdsFromExistingECGroups(&one)) {
      std::cerr << "zarn-groups: group " << *id
                << " names an osd that is not free: " << StringTk::UInt16VecToStr(&g.osds) << std::endl;
      for (uint16_t o : g.osds) (void)c.free_osds.UnmapOsd(o);
    }
    ++id;
  }
  std::list<uint16_t> new_ids;
  std::list<ECGroup> groups;
  ZarnErr r = creator.GenerateECGroups(&new_ids, &groups, &ids, o.k, o.m);
  if (o.dry_run) {
    auto new_id = new_ids.begin();
    for (const ECGroup& g : groups)
      std::cout << "Dry run: group " << *new_id++ << " -> " << g.master << "; "
                << StringTk::UInt16VecToStr(&g.osds) << std::endl;
  }
  bool created = creator.CreateECGroups(r, &new_ids, &groups);
  return Finish(r, created);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = ParseArgs(argc, argv, &o); rc >= 0) return rc;
  if (!o.log_path.empty()) {
    try {
      Logger::logger_ = std::make_unique<Logger>(o.log_level, o.log_path);
    } catch (const std::exception& e) {
      std::cerr << "zarn-groups: " << e.what() << std::endl;
      return 2;
    }
  }
  NicAddress local, mgr_nic;
  if (!Nic(o.local_ip, &local) || !Nic(o.mgr_host, &mgr_nic)) {
    std::cerr << "zarn-groups: --local-ip and the mgr host must be IPv4 addresses" << std::endl;
    return 2;
  }
  // The daemon's message classes, so every answer decodes as it does there.
  NetMessageFactory factory;
  RegisterServedHandlers(factory);
  ProcessRegistry::Get().msg_factory.store(&factory, std::memory_order_release);
  struct Unlend {
    ~Unlend() { ProcessRegistry::Get().msg_factory.store(nullptr, std::memory_order_release); }
  } unlend;
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  env.local_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{local});
  env.local_node_str = "zarn-groups";

  Cluster c;
  auto mgr = std::make_shared<Node>("mgr", 1, o.mgr_port, o.mgr_port, std::list<NicAddress>{mgr_nic}, nullptr);
  mgr->type = NODETYPE_Mgr;
  mgr->is_master = true;
  if (!c.mgrs.AddNode(mgr)) return 2;
  AppMgrLink link([&c] { return c.mgrs.RefFirstNode(); }, AppMgrLink::Env{});
  if (!Download(link, c)) return 2;

  auto wire = [&](GroupCreatorBase& creator) {
    creator.force_create = o.force;
    creator.dry_run = o.dry_run;
    creator.mgr_nodes = &c.mgrs;
    creator.pools = &c.pools;
    creator.member_nodes = &c.oss;
    creator.osd_map = &c.osd_map;
    creator.free_osds = &c.free_osds;
  };
  if (o.kind == "ec") {
    ECGroupCreator creator;
    wire(creator);
    return RunEC(o, c, creator);
  }
  if (o.kind == "standby") {
    StandbyGroupCreator creator;
    wire(creator);
    creator.unique_ids = o.unique_ids;
    return RunPairs(o, creator, c.standby, c.free_osds);
  }
  MirrorGroupCreator creator;
  wire(creator);
  creator.node_type = o.node_type;
  creator.meta_nodes = &c.mds;
  return RunPairs(o, creator, c.mirror, c.free_osds);
}
