// The three registration steps of start-up: the node's heartbeat to the
// master mgr, the mapping of its local osds to pools, and the zone of each
// local osd. The object keeps the remembered failures that keep start-up
// retries from flooding the log; the application owns one for the life of
// the process. Only the start-up thread calls it.
#pragma once

#include <functional>
#include <vector>

#include "cluster/sync/cluster_view.h"
#include "cluster/sync/mgr_link.h"

class MgrRegistration {
 public:
  static constexpr const char* kPoolIdFile = "poolid";
  static constexpr const char* kZoneIdFile = "zoneid";
  static constexpr const char* kUnknownOsdPath = "<unknown_osd>";

  // Each returns true when the step succeeded and false when it must be
  // tried again (no master mgr, no answer, or a refusal).
  bool RegisterNode(MgrLink& mgr);
  // Accepted osds lose their "poolid" file. An answer whose result count
  // differs from the osd count is refused as a whole: no file is touched.
  bool RegisterOsdMappings(MgrLink& mgr, const ClusterView& view);
  // Every osd is sent, whatever happened to the one before.
  bool RegisterZoneMappings(MgrLink& mgr, const ClusterView& view);

 private:
  bool osdSendFailLogged_ = false;
  bool zoneSendFailLogged_ = false;
  bool zoneRefusedLogged_ = false;
  bool shortAnswerLogged_ = false;
  // One per position of the local osd list: that position's refusal was logged.
  std::vector<bool> osdRefusalLogged_;
};

// The start-up's registration then downloads, retried without limit until
// both succeed in one attempt: a failed registration pauses 1 s more, then
// every failed attempt pauses 10 s. `pause` answering true (a stop request)
// ends it with false.
bool RegisterAndDownload(const std::function<bool()>& registration, const std::function<bool()>& downloads,
                         const std::function<bool(int ms)>& pause);
