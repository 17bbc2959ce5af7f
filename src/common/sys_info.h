// Facts about the host read from Linux: online CPUs, NUMA nodes and their CPUs,
// the device mounted at a path, and core-dump preparation. Stateless; any
// thread may call them. Host files are reached below `root` (empty: the real
// host), so tests point them at a temporary tree.
#pragma once

#include <sched.h>

#include <list>
#include <map>
#include <set>
#include <string>

class SysInfo {
 public:
  SysInfo() = delete;

  // The pattern written to the kernel's core-pattern file, and its directory.
  static constexpr const char* kCorePattern = "/var/cores/core.%h.%e.%p.%t";
  static constexpr const char* kCoreDir = "/var/cores";

  // Raises RLIMIT_CORE to unlimited, creates the core directory (0700) when
  // missing, and writes the core pattern; false on any failure that stops
  // cores from being written.
  static bool EnableCoreDump(const std::string& root = "");
  // Online CPUs; 4 when the system cannot tell.
  static int NrOnlineCPU();
  // NUMA nodes, at least 1.
  static int NrNUMANode(const std::string& root = "");
  // Fills `set` with the CPUs of one node (CPU 0 and CPUs above 1023 are never
  // placed) and returns how many were placed; 0 when the node is absent (the
  // set is then untouched) or has no usable CPU.
  static int NrCoresOnNode(int node, cpu_set_t* set, const std::string& root = "");
  // Adds, per NUMA node (only `only_node` unless -1), the sorted CPUs other
  // than 0 (those in `allowed` when it is not empty). The number of entries of
  // `cores`, or 0 when a node directory is missing.
  static int GetAllCores(std::map<int, std::list<int>>& cores, const std::set<int>& allowed, int only_node,
                         const std::string& root = "");
  // The device whose mount point is exactly `mount_path` (octal escapes of the
  // mount table decoded); false when none.
  static bool GetDiskPathByMount(const char* mount_path, std::string& device, const std::string& root = "");
};
