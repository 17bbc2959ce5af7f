// What one worker is doing right now: the operation, its peer, since when.
// Created by its worker and shared with the work in hand and the app's list of
// records. Every field but `running` lives under `mutex`; `running` is atomic
// so readers can skip idle workers without locking.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <typeinfo>

#include "common/ip_addr.h"
#include "common/time.h"

// The part of a message a worker record shows: its log text. The message
// framework's base message derives from it, so this folder needs no message.
class WorkMsg {
 public:
  virtual std::string ToStr() const { return "NoMsgDetails"; }

 protected:
  virtual ~WorkMsg() = default;
};

class Work;

// The peer of the message in hand, as the connection knows it.
struct WorkPeer {
  uint32_t node_type = 0;  // 1 mds, 2 oss, 3 client, 4 mgr, 5 agent
  uint32_t node_id = 0;
  IpAddr addr;
};

class WorkInfo {
 public:
  WorkInfo(uint16_t queue_id, std::string worker_name)
      : queue_id_(queue_id), worker_name_(std::move(worker_name)) {}
  WorkInfo(const WorkInfo&) = delete;
  WorkInfo& operator=(const WorkInfo&) = delete;

  // Copies out the record of a running worker; false, with every output
  // untouched, when the worker is idle. `client` is "type.id.address" and is
  // only written while a message is in hand.
  bool GetInfo(std::string& worker_name, std::string& op_type, std::string& details, TimeFine& start_time,
               std::string& client);

  uint16_t queue_id() const { return queue_id_; }
  bool running() const { return running_.load(std::memory_order_acquire); }
  void set_not_running() { running_.store(false, std::memory_order_release); }
  // Marks the record idle and lets go of the work bound by its worker, so a
  // listing that waits on the mutex never reads a work about to be destroyed.
  void EndWork() {
    std::lock_guard<std::mutex> lk(mutex_);
    work_ = nullptr;
    running_.store(false, std::memory_order_release);
  }
  // Microseconds since the work in hand started (32-bit, wraps).
  uint32_t StartElapsedMicro() {
    std::lock_guard<std::mutex> lk(mutex_);
    return start_time_.ElapsedMicro();
  }

  // "mds", "oss", "client", "mgr", "agent" or the number.
  static std::string NodeTypeName(uint32_t type);
  // Dotted IPv4 (also for an IPv4-mapped IPv6 address), textual IPv6, or
  // "UnknownAddrType".
  static std::string AddrText(const IpAddr& addr);

 private:
  friend class Work;

  const uint16_t queue_id_;
  const WorkMsg* msg_ = nullptr;  // not owned
  // The texts of the work in hand are built only when a listing asks: the
  // class name from the work's type, the details from the bound work (alive
  // until EndWork) or, for a work that was not bound, the text taken when
  // its record was set.
  const Work* work_ = nullptr;  // not owned
  const std::type_info* work_type_ = nullptr;
  bool op_named_ = false;  // op_type_ was set with the message
  std::string worker_name_;
  std::string op_type_;
  std::string details_;
  TimeFine start_time_;
  std::atomic<bool> running_{false};
  std::mutex mutex_;
  uint32_t peer_node_type_ = 0;
  uint32_t peer_node_id_ = 0;
  IpAddr peer_addr_;
};
