// What the work-time query needs of the application: the table of the work
// items in progress. The application implements it next to its register of
// work items; the handler finds it in the process registry. Called from any handler thread; the implementation
// locks itself.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

class WorkTimeProvider {
 public:
  virtual ~WorkTimeProvider() = default;
  // Replaces `columns` by the column names and appends one row per work item
  // running for at least `threshold_ms` (both taken as unsigned 32-bit).
  virtual void GetWorkInfo(uint32_t threshold_ms, std::vector<std::string>& columns,
                           std::list<std::vector<std::string>>& rows) = 0;
};
