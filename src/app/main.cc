#include <cstdio>
#include <cstring>

#include "app/program.h"
#include "app/version.h"

namespace {

void PrintUsage() {
  printf(
      "Usage: zarn-oss [key=value ...]\n"
      "\n"
      "The object storage daemon. Every argument sets one configuration key;\n"
      "cfg_file=<path> names a configuration file of the same keys\n"
      "(conventionally /etc/zarn/zarn-oss.conf). Arguments win over the file.\n"
      "\n"
      "  --version   print the version and exit\n"
      "  --help      print this text and exit\n");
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
