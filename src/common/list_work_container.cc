#include "common/list_work_container.h"

#include <fmt/format.h>

#include "common/work.h"

ListWorkContainer::~ListWorkContainer() {
  for (Work* w : works_) delete w;
}

Work* ListWorkContainer::GetAndPopNextWork() {
  if (works_.empty()) return nullptr;
  Work* w = works_.front();
  works_.pop_front();
  return w;
}

std::string ListWorkContainer::StatsToStr() const {
  return fmt::format("QueueType=ListWorkContainer\nQueueLen={}\n", works_.size());
}
