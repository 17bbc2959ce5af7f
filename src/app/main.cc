#include <cstdio>
#include <cstring>

#include "app/program.h"
#include "app/version.h"
#include "common/config/key_table.h"

namespace {

void PrintUsage() {
  printf(
      "Usage: zarn-oss [key=value ...]\n"
      "\n"
      "The object storage daemon. Every argument sets one configuration key;\n"
      "cfg_file=<path> names a configuration file of the same keys, one\n"
      "\"key = value\" per line. Arguments win over the file. The source tree\n"
      "ships a commented sample, conf/zarn-oss.conf, with the network-plane\n"
      "file it names, conf/net_plane.yaml.\n"
      "\n"
      "  --version   print the version and exit\n"
      "  --help      print this text and exit\n"
      "\n"
      "SIGTERM and SIGINT stop the daemon in order; SIGHUP is logged and ignored.\n"
      "\n");
  fputs(StorageKeyTable().c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "--version") == 0) {
      printf("zarn-oss version: %s\n", VersionText());
      return 0;
    }
    if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
      PrintUsage();
      return 0;
    }
  }
  return Program::main(argc, argv);
}
