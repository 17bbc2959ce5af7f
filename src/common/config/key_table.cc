#include "common/config/key_table.h"

#include <algorithm>
#include <set>

#include "common/config/storage_config.h"

std::string StorageKeyTable() {
  // The items alone, registered in the daemon's two passes: the keys of the
  // first are read from the command line and the file, those of the second
  // are registered after both and so come only from the mgr.
  StorageConfig cfg(0, nullptr);
  cfg.LoadDefaults(false);
  std::set<std::string> at_start;
  for (const auto& entry : cfg.Items()) at_start.insert(entry.first);
  cfg.InitEtcdDefaults();

  size_t key_width = 3;
  size_t type_width = 4;
  for (const auto& [key, item] : cfg.Items()) {
    key_width = std::max(key_width, key.size());
    type_width = std::max(type_width, item->TypeText().size());
  }
  auto row = [&](const std::string& key, const std::string& kind, const std::string& type,
                 const std::string& def) {
    std::string line = key;
    line.append(key_width + 2 - key.size(), ' ');
    line += kind;
    line.append(10 - kind.size(), ' ');
    line += type;
    line.append(type_width + 2 - type.size(), ' ');
    return line + def + "\n";
  };
  std::string out =
      "Every key of zarn-oss, given as key=value on the command line or as a\n"
      "\"key = value\" line in the file that cfg_file names (the command line wins).\n"
      "  static    read at start-up only\n"
      "  dynamic   read at start-up; the mgr's configuration for this node may change it while the daemon runs\n"
      "  mgr-only  set only by the mgr's configuration: refused on the command line and in the file\n"
      "A size is a number with an optional unit letter k, m, g, t, p or e (powers of 1024).\n"
      "\n";
  out += row("KEY", "KIND", "TYPE", "DEFAULT");
  for (const auto& [key, item] : cfg.Items()) {
    const char* kind = !at_start.count(key) ? "mgr-only" : item->IsDynamic() ? "dynamic" : "static";
    const std::string def = item->Default();
    out += row(key, kind, item->TypeText(), def.empty() ? "\"\"" : def);
  }
  return out;
}
