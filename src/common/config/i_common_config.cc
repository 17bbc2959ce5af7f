#include "common/config/i_common_config.h"

#include <fstream>

#include "common/exceptions.h"
#include "common/string_tk.h"

void ICommonConfig::LoadFileToStrings(const char* path, std::list<std::string>& lines) {
  std::ifstream in(path);
  if (!in.is_open() || in.fail()) {
    throw InvalidConfigException(std::string("Failed to open file: ") + path);
  }
  std::string line;
  while (std::getline(in, line)) {
    std::string t = StringTk::trim(line);
    if (t.empty() || t[0] == '#') continue;
    lines.push_back(std::move(t));
  }
}
