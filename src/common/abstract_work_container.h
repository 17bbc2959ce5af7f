// The queued works of one side of a MultiWorkQueue. Containers have no lock of
// their own: the owning queue calls them only under its mutex. A container
// owns the works it holds and destroys those left when it is destroyed.
#pragma once

#include <cstdint>
#include <string>

class Work;

class AbstractWorkContainer {
 public:
  virtual ~AbstractWorkContainer() = default;

  // Removes and returns the next work; the container must not be empty.
  virtual Work* GetAndPopNextWork() = 0;
  // The work GetAndPopNextWork would return now, left in place; null if none.
  virtual Work* PeekWork() = 0;
  virtual void AddWork(Work* work, uint32_t user) = 0;
  virtual uint64_t GetSize() = 0;
  virtual bool IsEmpty() = 0;
  // Text for the "msgqueuestats" debug command.
  virtual std::string StatsToStr() const = 0;
};
