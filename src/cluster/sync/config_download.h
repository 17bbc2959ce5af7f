// The download of this node's configuration map from the master mgr, one
// ConfigMsg exchange through the daemon's mgr link. Any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "net/sock/node_type.h"

class MgrRequester;

namespace ConfigTk {

// True when `out` now holds the map the master mgr answered (its previous
// contents replaced); false, with a WARN line, when there is no master mgr,
// the exchange failed or the mgr answered an error. `out` is then untouched.
bool DownloadConfigMap(MgrRequester* mgr, NodeType type, uint32_t node_id,
                       std::map<std::string, std::string>& out);

}  // namespace ConfigTk
