// The byte counters of chunk migrations that the progress query sums per
// osd. The application owns one MigrateJobStateManager for the life of the
// process; no operation of this daemon adds a job state yet, so the table
// stays empty and every query answers empty lists. Any thread; the
// manager's mutex guards the table and every counter in it.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

class MigrateJobState {
 public:
  virtual ~MigrateJobState() = default;

  void WriteBegin(int64_t total) { total_ = total; }
  void UpdateWritten(int64_t n) { written_ += n; }
  // Notes the written count as seen by this query; total minus written.
  int64_t GetRemainBytes() {
    last_written_ = written_;
    return total_ - written_;
  }
  int64_t last_written() const { return last_written_; }

 private:
  int64_t total_ = 0;
  int64_t written_ = 0;
  int64_t last_written_ = 0;
};

class MigrateJobStateManager {
 public:
  // (job key, osd id), ordered by the job key first.
  using Key = std::pair<uint64_t, uint32_t>;

  // The job state of (job, osd), made when missing.
  void WriteBegin(uint64_t job, uint32_t osd, int64_t total);
  void UpdateWritten(uint64_t job, uint32_t osd, int64_t n);
  void Remove(uint64_t job, uint32_t osd);

  // Remaining bytes per osd id, ascending; several jobs of one osd add up.
  std::map<uint32_t, int64_t> SumRemainVolume();

 private:
  std::mutex mutex_;
  std::map<Key, MigrateJobState> jobs_;
};
