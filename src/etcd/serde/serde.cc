#include "etcd/serde/serde.h"

#include <string_view>

namespace serde {

namespace {

constexpr std::string_view kBlanks = " \n\r\t";

std::string_view Trim(std::string_view s) {
  size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kBlanks);
  return s.substr(first, last - first + 1);
}

}  // namespace

void FromBuf(const char* buf, int len, std::map<std::string, std::string>& out) {
  if (buf == nullptr || len <= 0) return;
  std::string_view text(buf, static_cast<size_t>(len));
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.front() == '#') continue;
    std::string_view key, value;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      key = Trim(line);
    } else {
      value = Trim(line.substr(eq + 1));
      key = Trim(line.substr(0, eq));
    }
    out.insert_or_assign(std::string(key), std::string(value));
  }
}

std::string ToStr(const std::map<std::string, std::string>& in) {
  std::string text;
  for (const auto& [key, value] : in) {
    text += key;
    if (!key.empty() && key.front() != '#') {
      text += '=';
      text += value;
    }
    text += '\n';
  }
  return text;
}

}  // namespace serde
