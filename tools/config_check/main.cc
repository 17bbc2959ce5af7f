// Builds the storage daemon's configuration from the command line exactly as
// the daemon's start-up does and reports the outcome the same way: exit 1 with
// the configuration-error block on standard error, 3 for any other failure.
// Values are printed by "--print KEY" options placed before the daemon's
// arguments; "--list" alone prints every key with its kind, type and default
// from the daemon's own key tables. A stand-in until the daemon binary builds
// its configuration.
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "app/version.h"
#include "common/config/config.h"
#include "common/config/key_table.h"

int main(int argc, char** argv) {
  // Leading "--print KEY" pairs name values to print; the rest is the daemon's
  // command line, with argv[0] kept as the program name.
  if (argc == 2 && strcmp(argv[1], "--list") == 0) {
    fputs(StorageKeyTable().c_str(), stdout);
    return 0;
  }
  std::vector<std::string> print;
  std::vector<char*> args{argv[0]};
  int i = 1;
  while (i + 1 < argc && strcmp(argv[i], "--print") == 0) {
    print.push_back(argv[i + 1]);
    i += 2;
  }
  for (; i < argc; i++) args.push_back(argv[i]);
  try {
    Config cfg(static_cast<int>(args.size()), args.data());
    for (const auto& key : print) {
      ConfigItem* item = cfg.FindItem(key);
      printf("%s=%s\n", key.c_str(), item ? AbstractConfig::DisplayValue(key, *item).c_str() : "<unknown>");
    }
  } catch (const InvalidConfigException& e) {
    fprintf(stderr, "\nError: %s\n\nzarn-oss version: %s\n", e.what(), kZarnVersion);
    fprintf(stderr, "%s\n\n", Config::kSampleCfgHint);
    return 1;
  } catch (const std::exception& e) {
    fprintf(stderr, "Unrecoverable error: %s\n", e.what());
    return 3;
  }
  return 0;
}
