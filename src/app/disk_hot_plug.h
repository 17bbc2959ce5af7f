// Bringing an osd directory into service while the daemon runs: a new one
// (the mgr's add command) or one the mgr had marked down (its up command).
// The directory is checked, given its identity files, its id reserved or
// confirmed at the master mgr, opened and locked in the osd store, and a new
// osd announced to the mgr (1131); a refused announcement closes and unlocks
// it again. Runs on the worker of the command and blocks while the mgr is
// asked. Files written before a failure stay in the directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class MgrRequester;
class OsdMapper;
class OsdStore;

// What bringing an osd into service reaches; the members are the daemon's
// and outlive every command. A null store or mgr link fails the command.
struct DiskHotPlugEnv {
  OsdStore* store = nullptr;
  OsdMapper* osds = nullptr;
  // The owner's slot of the mgr link, read at each command.
  MgrRequester* const* mgr = nullptr;
  // The node's id, read at each command: a node that brings no id file gets
  // its id from the mgr after the commands are already served.
  std::function<uint32_t()> node_id;
  // Reserves or confirms the osd's id at the master mgr (path, name, the
  // id its files hold or 0); true with the granted id set.
  std::function<bool(const std::string& path, const std::string& name, uint16_t osd, uint16_t* granted)>
      preregister;
};

enum class HotPlugType : int {
  kUpOsd = 0,
  kAddOsd = 1,
};

class DiskHotPlugHelper {
 public:
  // True when the osd is in service. Exceptions end it with false and a
  // log line; none leaves.
  static bool StartOsdService(const DiskHotPlugEnv& env, uint16_t osd, std::string path, HotPlugType type);
  // Collapses runs of "/" and drops a trailing one, in place; refuses an
  // empty or relative path and a directory without a "format" file.
  static bool CheckPathValid(std::string& path);
  // Announces the new osd to the master mgr; "poolid" goes after an accepted
  // announcement.
  static bool RegisterNewOsd(const DiskHotPlugEnv& env, const std::string& path, uint16_t osd);
};
