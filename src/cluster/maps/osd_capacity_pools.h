// Capacity layers of a pool's osds that also remember each osd's node: four
// layer sets, per layer the osds grouped by node, the node of each osd, the
// limits of the layers (shown, never compared) and a chooser that picks osds
// layer by layer. Held by a pool (shared). Any thread; one reader/writer
// lock, taken after the pool's mutex; members ending in Unlocked need the
// caller to hold it exclusively, the Choose steps at least shared.
//
// The record (written only by Encode, little-endian, no padding):
//   1. sized collection of four sized u16 collections, the layers ascending;
//   2. u32 byte size, u32 count 4, per layer: u32 node entry count, per node
//      ascending: u32 node id, sized u16 collection of its osds;
//   3. u32 count, per osd ascending: u16 osd, u32 node.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "cluster/maps/capacity_pool_type.h"
#include "cluster/maps/layer_chooser.h"
#include "net/message/decoder.h"
#include "net/message/encoder.h"

class OsdCapacityPools {
 public:
  using Layer = std::set<uint16_t>;
  using NodeMap = std::map<uint32_t, std::set<uint16_t>>;
  using OsdNodes = std::map<uint16_t, uint32_t>;

  // What a received record holds, before it replaces the object's contents.
  struct Record {
    std::vector<Layer> layers;
    std::vector<NodeMap> layers_by_node;
    OsdNodes osd_nodes;
  };

  OsdCapacityPools(bool dynamic_limits, const DynamicPoolLimits& space, const DynamicPoolLimits& inodes);

  // Writes the record. Takes the shared lock for the copy it writes from.
  static void Encode(const OsdCapacityPools* pools, Encoder& enc);
  // Reads one record; a wrong number of layers fails the decoder.
  static void Decode(Decoder& dec, Record* out);
  // Replaces layers, grouping and osd nodes with a decoded record.
  void SetFromRecord(Record&& record);

  static uint32_t GetNodeIDFromOsdID(uint16_t osd, const OsdNodes& osd_nodes);
  static const char* LayerTypeToStr(CapacityPoolType type);
  // Into `out` (four maps, not cleared): each layer's osds under their node,
  // osds without a node (0) left out.
  static void GroupOsdsByNode(const std::vector<Layer>& layers, const OsdNodes& osd_nodes,
                              std::vector<NodeMap>& out);

  // Enters the osd with its node unless a layer holds it with that node; an
  // osd held under another node keeps its layer and takes the new node.
  bool AddIfNotExists(uint16_t osd, uint32_t node_id, CapacityPoolType layer);
  bool AddOrUpd(uint16_t osd, uint32_t node_id, CapacityPoolType layer);
  bool AddOrUpdUnlocked(uint16_t osd, uint32_t node_id, CapacityPoolType layer);
  // Out of the first layer other than `keep` that holds it (and that layer's
  // entry of node_id); osdNodes keeps it.
  void RmFromOthersUnlocked(uint16_t osd, uint32_t node_id, CapacityPoolType keep);
  // Out of its layer and its node's entry (an entry left empty goes);
  // osdNodes keeps it.
  void remove(uint16_t osd);
  // `layer` is Emergency when no layer holds the osd (answer false).
  bool GetLayerAssignment(uint16_t osd, CapacityPoolType* layer) const;

  // Replaces the layers from the first four lists and the osd nodes with
  // `osd_nodes` (left empty). Fewer than four lists: ERR line, nothing
  // changes.
  void SyncLayersFromLists(const std::vector<std::list<uint16_t>>& lists, OsdNodes& osd_nodes);
  std::vector<std::list<uint16_t>> getPoolsAsLists() const;
  std::vector<Layer> GetLayers() const;
  std::vector<NodeMap> GetNodeLayers() const;
  OsdNodes GetOsdToNode() const;

  void UpdateCapacityPoolsLimitUnlocked(const DynamicPoolLimits& space, const DynamicPoolLimits& inodes);
  std::string GetStateAsStr() const;

  // Up to `count` osds into `out`, Normal first, never from Abnormal.
  void ChooseOsds(uint32_t count, const std::list<uint16_t>* preferred, std::vector<uint16_t>* out,
                  uint32_t min_count);
  void ChooseOssNodesNoPref(const Layer& layer, uint32_t n, std::vector<uint16_t>* out);
  void ChooseOssNodesWithPref(const Layer& layer, uint32_t n, const std::list<uint16_t>& preferred, bool fill,
                              std::vector<uint16_t>* out, std::set<uint16_t>* chosen);

  uint32_t chooserSeed() const { return chooserSeed_.get(); }
  void SetChooserSeed(uint32_t seed) { chooserSeed_.set(seed); }

 private:
  // The first layer, in type order, that holds the osd; -1 when none.
  int FindLayerUnlocked(uint16_t osd) const;

  mutable std::shared_mutex lock_;
  bool dynamicLimits_;
  DynamicPoolLimits spaceLimits_;
  DynamicPoolLimits inodeLimits_;
  std::vector<Layer> layers_;
  std::vector<NodeMap> layersByNode_;
  OsdNodes osdNodes_;
  ChooserSeed chooserSeed_;
  uint16_t lastRoundRobinOsd_ = 0;
};
