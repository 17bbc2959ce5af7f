#include "common/osd_work_queues.h"

#include "common/user_work_container.h"

std::map<uint16_t, std::shared_ptr<MultiWorkQueue>> MakeOsdQueues(const std::list<uint16_t>& osds,
                                                                  const WorkSettings* settings, bool per_user) {
  std::map<uint16_t, std::shared_ptr<MultiWorkQueue>> out;
  for (uint16_t osd : osds) {
    auto q = std::make_shared<MultiWorkQueue>(osd, 1000, settings);
    if (per_user) q->ReplaceIndirectWorkList(new UserWorkContainer());
    out[osd] = std::move(q);
  }
  return out;
}
