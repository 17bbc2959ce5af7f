// The NIC reporter: a thread that, once per turn, compares this node's NIC
// records with what it last reported and, when a state change has lasted the
// settle time (or a report is forced), sends both lists to the master mgr in
// one PublishNicsStatesMsg. Local records found down in that turn go to the
// socket connection detector. A failed or refused report forces the next
// turn's. CheckIfDoForceReport runs on the coresync thread with the mgr's
// record of this node and forces a report when that record disagrees.
// `mutex_` guards the reported lists and the force flag where the two
// threads meet; the reporter thread is the only writer of the lists.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "common/thread.h"
#include "common/zarn_err.h"
#include "net/sock/nic_address.h"

class Node;
class PublishNicsStatesMsg;

class NicReporter : public Thread {
 public:
  struct Env {
    // The master mgr; null when none is known.
    std::function<std::shared_ptr<Node>()> master;
    // This node's id and type.
    uint32_t node_id = 0;
    uint32_t node_type = 2;
    // Sends the report and answers the mgr's result (3 when no answer came);
    // unset sends with the request library.
    std::function<ZarnErr(const std::shared_ptr<Node>& master, PublishNicsStatesMsg& msg)> send;
    int period_ms = 5000;
    int settle_ms = 5000;
  };

  explicit NicReporter(Env env);

  // One turn (also called by tests).
  virtual void Report();
  // Whether `current` holds a lasting change against `reported`; fills
  // the turn's down records.
  bool CheckNeedReport(const std::shared_ptr<std::list<NicAddress>>& current,
                       const std::list<NicAddress>& reported);
  void DoReport();
  // `node`: the mgr's record of this node (its pools hold the NIC lists the
  // mgr knows).
  void CheckIfDoForceReport(const std::shared_ptr<Node>& node);
  void CheckIfDoForceReport(const std::list<NicAddress>& remote, bool is_sync);

  bool force_report() const { return force_report_.load(); }
  void set_force_report(bool on) { force_report_.store(on); }
  std::list<NicAddress> reported_nics();
  std::list<NicAddress> reported_sync_nics();
  // The records handed to the connection detector in the last turn.
  const std::set<NicAddress*>& down_nics() const { return down_nics_; }

 protected:
  void Run() override;

 private:
  void RunLoop();

  Env env_;
  std::list<NicAddress> reported_nics_;
  std::list<NicAddress> reported_sync_nics_;
  std::set<NicAddress*> down_nics_;
  std::atomic<bool> force_report_{false};
  std::mutex mutex_;
};
