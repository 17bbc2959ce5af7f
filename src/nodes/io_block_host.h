// What the io-block work and the master-switch job ask of the application:
// its node type, whether it is the master mgr (the storage server never
// is), its master-switch job and the wait until every worker of an osd has
// finished the work in hand. The application implements it; the job finds
// it in the process registry. Any worker.
#pragma once

#include <cstdint>

class SwitchOssMasterJob;

class IoBlockHost {
 public:
  virtual ~IoBlockHost() = default;
  virtual uint32_t GetNodeType() = 0;
  virtual bool IsMaster() { return false; }
  // Null when the role blocks no osd I/O.
  virtual SwitchOssMasterJob* switch_master_job() = 0;
  virtual void BlockOsdNotify(uint16_t osd) = 0;
};
