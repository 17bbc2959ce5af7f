// The map commands: the osd, EC, mirror and standby maps and the pools
// downloaded from a mgr and saved to etcd, loaded back into fresh maps, and
// the three group snapshots. save-maps and load-maps print the maps in one
// canonical text, so that what was downloaded and what came back compare.
#include <arpa/inet.h>

#include <iostream>
#include <list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_mgr_link.h"
#include "app/served_handlers.h"
#include "cluster/maps/ec_mapper.h"
#include "cluster/maps/mirror_mapper.h"
#include "cluster/maps/osd_mapper.h"
#include "cluster/maps/osd_state_store.h"
#include "cluster/maps/pool_store.h"
#include "cluster/maps/standby_mapper.h"
#include "cluster/sync/cluster_view.h"
#include "cluster/sync/map_downloads.h"
#include "common/process_registry.h"
#include "common/string_tk.h"
#include "etcd_tool.h"
#include "net/message/net_message_factory.h"
#include "net/server/node_conn_pool_env.h"
#include "nodes/node.h"
#include "nodes/node_store_servers.h"

namespace {

// Fresh maps over one handle, wired as the daemon wires its own.
struct Maps {
  explicit Maps(std::shared_ptr<etcd::ETCDClient> h)
      : handle(std::move(h)),
        osd_map(handle),
        ec(&osd_map, handle),
        mirror(&osd_map, handle),
        standby(&osd_map, handle),
        pools(&mirror, &ec, &standby, &osd_map, false, handle) {
    osd_map.AttachStateStore(&states);
    osd_map.AttachPoolStore(&pools);
    ec.AttachPoolStore(&pools);
    mirror.AttachPoolStore(&pools);
    standby.AttachPoolStore(&pools);
  }
  std::shared_ptr<etcd::ETCDClient> handle;
  OsdStateStore states{2};
  OsdMapper osd_map;
  ECMapper ec;
  MirrorMapper mirror;
  StandbyMapper standby;
  PoolStore pools;
};

std::string Join(const std::set<uint16_t>& ids) {
  std::string out;
  for (uint16_t id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
  return out;
}

// One line per osd, group and pool, decimal, in ascending id within a kind.
std::string CanonicalText(Maps& m) {
  std::ostringstream out;
  std::map<uint16_t, uint32_t> osds;
  m.osd_map.GetMapping(osds);
  std::map<uint16_t, uint64_t> caps = m.osd_map.GetCapacities();
  for (const auto& [osd, node] : osds) {
    out << "osd " << osd << " node " << node;
    if (auto it = caps.find(osd); it != caps.end()) out << " capacity " << it->second;
    out << "\n";
  }
  out << "capacity_total " << m.osd_map.GetCapacityTotal() << "\n";
  std::list<uint16_t> ids;
  std::list<ECGroup> groups;
  m.ec.GetMappingAsLists(ids, groups);
  auto g = groups.begin();
  for (uint16_t id : ids) {
    out << "ec " << id << " k " << g->k << " m " << g->m << " master " << g->master << " osds "
        << StringTk::UInt16VecToStr(&g->osds) << "\n";
    ++g;
  }
  for (const auto& [kind, table] :
       {std::pair<const char*, const OsdGroupTable*>{"mirror", &m.mirror}, {"standby", &m.standby}}) {
    std::list<uint16_t> gids, masters, others;
    table->GetMappingAsLists(gids, masters, others);
    auto ma = masters.begin();
    auto o = others.begin();
    for (uint16_t id : gids) out << kind << " " << id << " master " << *ma++ << " other " << *o++ << "\n";
  }
  for (const auto& pool : m.pools.GetPoolAsVec())
    out << "pool " << pool->GetId() << " description " << pool->description() << " osds " << Join(pool->osds())
        << " mirror " << Join(pool->groups()) << " standby " << Join(pool->standbys()) << " ec "
        << Join(pool->ec_groups()) << "\n";
  return out.str();
}

void PrintResult(const char* what, ZarnErr err) {
  std::cout << what << "=" << static_cast<int>(err) << std::endl;
}

bool ParseHostPort(const std::string& text, std::string* host, uint16_t* port) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || !StringTk::IsValidUint16(text.substr(colon + 1))) return false;
  *host = text.substr(0, colon);
  *port = static_cast<uint16_t>(StringTk::StrToUInt(text.substr(colon + 1)));
  return *port != 0;
}

bool Ipv4Nic(const std::string& ip, NicAddress* out) {
  out->name = "nic0";
  out->ip.type = IpAddrType_V4;
  return inet_pton(AF_INET, ip.c_str(), out->ip.addr) == 1;
}

// Downloads the osd map, the groups of every kind and the pools from the mgr
// at host:port with the daemon's own download functions.
bool Download(const std::string& host, uint16_t port, Maps& m) {
  NicAddress local, mgr_nic;
  if (!Ipv4Nic("127.0.0.1", &local) || !Ipv4Nic(host, &mgr_nic)) {
    std::cerr << "save-maps: the mgr host must be an IPv4 address" << std::endl;
    return false;
  }
  // The daemon's message classes, so every answer decodes as it does there.
  static NetMessageFactory factory;
  RegisterServedHandlers(factory);
  ProcessRegistry::Get().msg_factory.store(&factory, std::memory_order_release);
  NodeConnPoolEnv& env = NodeConnPoolEnv::Get();
  env.local_nics = std::make_shared<std::list<NicAddress>>(std::list<NicAddress>{local});
  env.local_node_str = "zarn-etcd";

  NodeStoreServers mgrs{NODETYPE_Mgr, true};
  auto mgr = std::make_shared<Node>("mgr", 1, port, port, std::list<NicAddress>{mgr_nic}, nullptr);
  mgr->type = NODETYPE_Mgr;
  mgr->is_master = true;
  if (!mgrs.AddNode(mgr)) return false;
  AppMgrLink link([&mgrs] { return mgrs.RefFirstNode(); }, AppMgrLink::Env{});
  ClusterView view;
  view.osd_map = &m.osd_map;
  view.mirror_map = &m.mirror;
  view.standby_map = &m.standby;
  view.ec_map = &m.ec;
  view.pool_store = &m.pools;
  const struct {
    const char* what;
    std::function<bool()> run;
  } steps[] = {
      {"osd mappings", [&] { return MapDownloads::OsdMappings(link, view); }},
      {"mirror groups", [&] { return MapDownloads::MirrorGroups(link, view); }},
      {"standby groups", [&] { return MapDownloads::StandbyGroups(link, view); }},
      {"ec groups", [&] { return MapDownloads::ECGroups(link, view); }},
      {"pools", [&] { return MapDownloads::Pools(link, view); }},
  };
  bool ok = true;
  for (const auto& s : steps) {
    if (!s.run()) {
      std::cerr << "save-maps: failed to download " << s.what << " from the mgr" << std::endl;
      ok = false;
      break;
    }
  }
  ProcessRegistry::Get().msg_factory.store(nullptr, std::memory_order_release);
  return ok;
}

// save-maps --mgr HOST:PORT [--capacity OSD=N]...
int SaveMaps(EtcdTool& t, const std::vector<std::string>& args) {
  std::string host;
  uint16_t port = 0;
  std::vector<std::pair<uint16_t, uint64_t>> caps;
  for (size_t i = 0; i < args.size(); i++) {
    if (i + 1 >= args.size()) return 2;
    const std::string& v = args[++i];
    if (args[i - 1] == "--mgr") {
      if (!ParseHostPort(v, &host, &port)) return 2;
    } else if (args[i - 1] == "--capacity") {
      size_t eq = v.find('=');
      if (eq == std::string::npos || !StringTk::IsValidUint16(v.substr(0, eq)) ||
          !StringTk::IsValidUint64(v.substr(eq + 1)))
        return 2;
      caps.emplace_back(static_cast<uint16_t>(StringTk::StrToUInt(v.substr(0, eq))),
                        StringTk::StrToUInt64(v.substr(eq + 1)));
    } else {
      return 2;
    }
  }
  if (port == 0) return 2;
  Maps m(t.handle);
  if (!Download(host, port, m)) return 1;
  for (const auto& [osd, cap] : caps) m.osd_map.SetCapacity(osd, cap);
  const struct {
    const char* what;
    std::function<ZarnErr()> save;
  } saves[] = {
      {"osd", [&] { return m.osd_map.SaveToETCD(); }},
      {"ec", [&] { return m.ec.SaveToETCD(); }},
      {"mirror", [&] { return m.mirror.SaveToETCD(NODETYPE_Oss); }},
      {"standby", [&] { return m.standby.SaveToETCD(); }},
      {"pools", [&] { return m.pools.SaveToETCD(); }},
  };
  int rc = 0;
  for (const auto& s : saves) {
    ZarnErr err = s.save();
    PrintResult(s.what, err);
    if (err != ZarnErr_OK) rc = 1;
  }
  std::cout << CanonicalText(m);
  return rc;
}

// load-maps: every record into fresh maps; the pools last, since the osd and
// group loads also place their members in pools.
int LoadMaps(EtcdTool& t, const std::vector<std::string>& args) {
  if (!args.empty()) return 2;
  Maps m(t.handle);
  const struct {
    const char* what;
    std::function<ZarnErr()> load;
  } loads[] = {
      {"osd", [&] { return m.osd_map.LoadFromETCD(); }},
      {"ec", [&] { return m.ec.LoadFromETCD(); }},
      {"mirror", [&] { return m.mirror.LoadFromETCD(NODETYPE_Oss); }},
      {"standby", [&] { return m.standby.LoadFromETCD(); }},
      {"pools", [&] { return m.pools.LoadFromETCD(6); }},
  };
  int rc = 0;
  for (const auto& l : loads) {
    ZarnErr err = l.load();
    PrintResult(l.what, err);
    if (err != ZarnErr_OK) rc = 1;
  }
  std::cout << CanonicalText(m);
  return rc;
}

void PrintPairs(const std::map<uint16_t, OsdGroup>& snapshot) {
  for (const auto& [id, g] : snapshot)
    std::cout << "snapshot " << id << " " << g.master << "," << g.slave << "\n";
}

// The snapshot of TYPE (ec, mirror, standby) printed as "snapshot ID MASTER"
// (ec) or "snapshot ID MASTER,OTHER".
void PrintSnapshot(Maps& m, const std::string& type) {
  if (type == "ec") {
    for (const auto& [id, master] : m.ec.GetSnapshotMasters())
      std::cout << "snapshot " << id << " " << master << "\n";
  } else {
    PrintPairs(type == "mirror" ? m.mirror.GetSnapshotGroups() : m.standby.GetSnapshotGroups());
  }
  std::cout.flush();
}

bool KnownType(const std::string& type) { return type == "ec" || type == "mirror" || type == "standby"; }

// save-snapshot TYPE SWITCHES: the group record of TYPE loaded from etcd,
// then its snapshot saved with the switches applied.
int SaveSnapshot(EtcdTool& t, const std::vector<std::string>& args) {
  if (args.size() != 2 || !KnownType(args[0])) return 2;
  Maps m(t.handle);
  std::string switches = args[1];
  ZarnErr loaded, saved;
  if (args[0] == "ec") {
    loaded = m.ec.LoadFromETCD();
    saved = loaded == ZarnErr_OK ? m.ec.SaveSnapshotToETCD(NODETYPE_Oss, switches) : loaded;
  } else if (args[0] == "mirror") {
    loaded = m.mirror.LoadFromETCD(NODETYPE_Oss);
    saved = loaded == ZarnErr_OK ? m.mirror.SaveSnapshotToETCD(NODETYPE_Oss, switches) : loaded;
  } else {
    loaded = m.standby.LoadFromETCD();
    saved = loaded == ZarnErr_OK ? m.standby.SaveSnapshotToETCD(NODETYPE_Oss, switches) : loaded;
  }
  PrintResult("load", loaded);
  PrintResult("snapshot", saved);
  PrintSnapshot(m, args[0]);
  return saved == ZarnErr_OK ? 0 : 1;
}

// load-snapshot TYPE
int LoadSnapshot(EtcdTool& t, const std::vector<std::string>& args) {
  if (args.size() != 1 || !KnownType(args[0])) return 2;
  Maps m(t.handle);
  ZarnErr err = args[0] == "ec"       ? m.ec.LoadSnapshotFromETCD(NODETYPE_Oss)
                : args[0] == "mirror" ? m.mirror.LoadSnapshotFromETCD(NODETYPE_Oss)
                                      : m.standby.LoadSnapshotFromETCD(NODETYPE_Oss);
  PrintResult("snapshot", err);
  PrintSnapshot(m, args[0]);
  return err == ZarnErr_OK ? 0 : 1;
}

const EtcdCommandRegistrar kMapCommands({
    {"save-maps", "--mgr HOST:PORT [--capacity OSD=N]...", SaveMaps},
    {"load-maps", "", LoadMaps},
    {"save-snapshot", "ec|mirror|standby SWITCHES", SaveSnapshot},
    {"load-snapshot", "ec|mirror|standby", LoadSnapshot},
});

}  // namespace
