// The per-osd work queues the App makes once the osds are registered: one
// queue per osd in each map, keyed and numbered by the osd. Main thread.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>

#include "common/multi_work_queue.h"

// Each queue logs direct works slower than 1000 ms. With `per_user`, its
// indirect works are taken in turns by user (UserWorkContainer). `settings`
// outlives the queues.
std::map<uint16_t, std::shared_ptr<MultiWorkQueue>> MakeOsdQueues(const std::list<uint16_t>& osds,
                                                                  const WorkSettings* settings,
                                                                  bool per_user = false);
