#include <list>
#include <mutex>

#include "storage/osd/osd_store.h"

std::vector<uint16_t> OsdStore::OsdKVIDs() {
  std::list<uint16_t> ids;
  getAllOsdIDs(&ids);  // the map's order: ascending
  return {ids.begin(), ids.end()};
}
