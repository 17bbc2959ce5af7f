#include "cluster/maps/pool.h"

#include <vector>

namespace {

using Layers = std::vector<std::set<uint16_t>>;

// One set per layer, or the record is refused: the layer objects index
// their layers by type.
void ReadLayers(Decoder& dec, Layers& layers) {
  dec % layers;
  if (dec.Ok() && layers.size() != kNumCapacityPoolTypes) dec.Fail();
}

}  // namespace

Pool::Pool(uint16_t id, const std::string& description)
    : id_(id),
      description_(description),
      osdLayers_(std::make_shared<OsdCapacityPools>(false, DynamicPoolLimits{}, DynamicPoolLimits{})),
      mirrorLayers_(std::make_shared<NodeCapacityPools>(false, DynamicPoolLimits{}, DynamicPoolLimits{})),
      standbyLayers_(std::make_shared<NodeCapacityPools>(false, DynamicPoolLimits{}, DynamicPoolLimits{})),
      ecLayers_(std::make_shared<NodeCapacityPools>(false, DynamicPoolLimits{}, DynamicPoolLimits{})) {}

void Pool::set_description(const std::string& description) {
  std::lock_guard lk(mutex_);
  description_ = description;
}

std::string Pool::description() const {
  std::lock_guard lk(mutex_);
  return description_;
}

void Pool::addGroupUnlocked(std::set<uint16_t>& set, NodeCapacityPools& layers, uint16_t group) {
  if (set.insert(group).second) layers.AddIfNotExists(group, CapacityPoolType_Low);
}

bool Pool::removeGroupUnlocked(std::set<uint16_t>& set, NodeCapacityPools& layers, uint16_t group) {
  if (set.erase(group) == 0) return false;
  layers.remove(group);
  return true;
}

std::set<uint16_t> Pool::takeAllUnlocked(std::set<uint16_t>& set, NodeCapacityPools& layers) {
  std::set<uint16_t> out;
  out.swap(set);
  for (uint16_t id : out) layers.remove(id);
  return out;
}

void Pool::AddOsd(uint16_t osd, uint32_t node) {
  std::lock_guard lk(mutex_);
  addOsdUnlocked(osd, node);
}

void Pool::addOsdUnlocked(uint16_t osd, uint32_t node) {
  if (members_.osds.insert(osd).second) osdLayers_->AddIfNotExists(osd, node, CapacityPoolType_Low);
}

bool Pool::RmOsd(uint16_t osd) {
  std::lock_guard lk(mutex_);
  return removeOsdUnlocked(osd);
}

bool Pool::removeOsdUnlocked(uint16_t osd) {
  if (members_.osds.erase(osd) == 0) return false;
  osdLayers_->remove(osd);
  return true;
}

bool Pool::HasOsd(uint16_t osd) const {
  std::lock_guard lk(mutex_);
  return members_.osds.count(osd) != 0;
}

std::set<uint16_t> Pool::osds() const {
  std::lock_guard lk(mutex_);
  return members_.osds;
}

std::set<uint16_t> Pool::GetAndRmOsds() {
  std::lock_guard lk(mutex_);
  std::set<uint16_t> out;
  out.swap(members_.osds);
  for (uint16_t osd : out) osdLayers_->remove(osd);
  return out;
}

void Pool::AddGroup(uint16_t group) {
  std::lock_guard lk(mutex_);
  addMirrorGroupUnlocked(group);
}
void Pool::addMirrorGroupUnlocked(uint16_t group) {
  addGroupUnlocked(members_.mirrorGroups, *mirrorLayers_, group);
}
bool Pool::RmGroup(uint16_t group) {
  std::lock_guard lk(mutex_);
  return removeMirrorGroupUnlocked(group);
}
bool Pool::removeMirrorGroupUnlocked(uint16_t group) {
  return removeGroupUnlocked(members_.mirrorGroups, *mirrorLayers_, group);
}
bool Pool::HasGroup(uint16_t group) const {
  std::lock_guard lk(mutex_);
  return members_.mirrorGroups.count(group) != 0;
}
std::set<uint16_t> Pool::groups() const {
  std::lock_guard lk(mutex_);
  return members_.mirrorGroups;
}
std::set<uint16_t> Pool::GetAndRmGroups() {
  std::lock_guard lk(mutex_);
  return takeAllUnlocked(members_.mirrorGroups, *mirrorLayers_);
}

void Pool::AddStandby(uint16_t group) {
  std::lock_guard lk(mutex_);
  addStandbyGroupUnlocked(group);
}
void Pool::addStandbyGroupUnlocked(uint16_t group) {
  addGroupUnlocked(members_.standbyGroups, *standbyLayers_, group);
}
bool Pool::RmStandby(uint16_t group) {
  std::lock_guard lk(mutex_);
  return removeStandbyGroupUnlocked(group);
}
bool Pool::removeStandbyGroupUnlocked(uint16_t group) {
  return removeGroupUnlocked(members_.standbyGroups, *standbyLayers_, group);
}
bool Pool::HasStandby(uint16_t group) const {
  std::lock_guard lk(mutex_);
  return members_.standbyGroups.count(group) != 0;
}
std::set<uint16_t> Pool::standbys() const {
  std::lock_guard lk(mutex_);
  return members_.standbyGroups;
}
std::set<uint16_t> Pool::GetAndRmStandbys() {
  std::lock_guard lk(mutex_);
  return takeAllUnlocked(members_.standbyGroups, *standbyLayers_);
}

void Pool::AddECGroup(uint16_t group) {
  std::lock_guard lk(mutex_);
  AddECGroupUnlocked(group);
}
void Pool::AddECGroupUnlocked(uint16_t group) { addGroupUnlocked(members_.ecGroups, *ecLayers_, group); }
bool Pool::RmECGroup(uint16_t group) {
  std::lock_guard lk(mutex_);
  return RemoveECGroupUnlocked(group);
}
bool Pool::RemoveECGroupUnlocked(uint16_t group) {
  return removeGroupUnlocked(members_.ecGroups, *ecLayers_, group);
}
bool Pool::HasECGroup(uint16_t group) const {
  std::lock_guard lk(mutex_);
  return members_.ecGroups.count(group) != 0;
}
std::set<uint16_t> Pool::ec_groups() const {
  std::lock_guard lk(mutex_);
  return members_.ecGroups;
}
std::set<uint16_t> Pool::GetAndRmECGroups() {
  std::lock_guard lk(mutex_);
  return takeAllUnlocked(members_.ecGroups, *ecLayers_);
}

bool Pool::InitFromDesBuf(Decoder& dec, int format_version) {
  uint16_t id = 0;
  std::string description;
  std::set<uint16_t> osds, mirror_groups, standby_groups, ec_groups;
  Layers mirror_layers, standby_layers, ec_layers;
  OsdCapacityPools::Record osd_layers;
  dec % id;
  dec % encdec::StdString(&description, 1);
  dec % osds % mirror_groups % standby_groups;
  OsdCapacityPools::Decode(dec, &osd_layers);
  ReadLayers(dec, mirror_layers);
  ReadLayers(dec, standby_layers);
  if (format_version > 5) {
    dec % ec_groups;
    ReadLayers(dec, ec_layers);
  }
  if (!dec.Ok()) return false;

  id_ = id;
  std::lock_guard lk(mutex_);
  description_ = std::move(description);
  members_.osds = std::move(osds);
  members_.mirrorGroups = std::move(mirror_groups);
  members_.standbyGroups = std::move(standby_groups);
  osdLayers_->SetFromRecord(std::move(osd_layers));
  mirrorLayers_->syncPoolsFromSets(mirror_layers);
  standbyLayers_->syncPoolsFromSets(standby_layers);
  if (format_version > 5) {
    members_.ecGroups = std::move(ec_groups);
    ecLayers_->syncPoolsFromSets(ec_layers);
  }
  return true;
}
