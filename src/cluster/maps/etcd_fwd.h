// The maps and the pool store keep an etcd client handle for the map
// persistence; this daemon hands them an empty one and never uses it.
#pragma once

namespace etcd {
class ETCDClient;
}
