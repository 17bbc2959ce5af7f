// The quota commands: a per-osd quota map read from a small text file and
// saved as one etcd record, and the record loaded back and printed as the
// operators' text.
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/string_tk.h"
#include "etcd_tool.h"
#include "net/message/catalogue/quota_info_msgs.h"

namespace {

using QuotaMap = std::map<uint16_t, std::map<uint32_t, QuotaData>>;

// Lines "OSD ID SIZE INODES [TYPE [VALID]]" (decimal; TYPE 1 user, 2 group,
// default 1; VALID default 1); blank lines and lines from '#' are skipped.
bool ReadQuotaFile(const std::string& path, QuotaMap& out) {
  std::ifstream in(path);
  if (!in) {
    std::cerr << "save-quota: cannot read " << path << std::endl;
    return false;
  }
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    n++;
    std::string text = StringTk::trim(line);
    if (text.empty() || text[0] == '#') continue;
    std::istringstream fields(text);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    bool ok = f.size() >= 4 && f.size() <= 6 && StringTk::IsValidUint16(f[0]) && StringTk::IsValidUint32(f[1]) &&
              StringTk::IsValidUint64(f[2]) && StringTk::IsValidUint64(f[3]) &&
              (f.size() < 5 || StringTk::IsValidInt32(f[4])) && (f.size() < 6 || (f[5] == "0" || f[5] == "1"));
    if (!ok) {
      std::cerr << "save-quota: line " << n << " is not OSD ID SIZE INODES [TYPE [VALID]]" << std::endl;
      return false;
    }
    QuotaData d;
    d.id = static_cast<uint32_t>(StringTk::StrToUInt64(f[1]));
    d.size = StringTk::StrToUInt64(f[2]);
    d.inodes = StringTk::StrToUInt64(f[3]);
    d.type = f.size() >= 5 ? StringTk::StrToInt(f[4]) : QuotaDataType_USER;
    d.valid = f.size() < 6 || f[5] == "1";
    out[static_cast<uint16_t>(StringTk::StrToUInt(f[0]))][d.id] = d;
  }
  return true;
}

// The flags of both commands: --second (quota_data_key_b), --type N (the
// type text of the printout).
bool ParseFlags(const std::vector<std::string>& args, size_t from, bool* first, int32_t* type) {
  for (size_t i = from; i < args.size(); i++) {
    if (args[i] == "--second") {
      *first = false;
    } else if (args[i] == "--type" && i + 1 < args.size() && StringTk::IsValidInt32(args[i + 1])) {
      *type = StringTk::StrToInt(args[++i]);
    } else {
      return false;
    }
  }
  return true;
}

void Print(const QuotaMap& map, int32_t type) {
  std::ostringstream text;
  QuotaData::QuotaDataMapForOsdToStr(map, type, &text);
  std::cout << text.str() << std::flush;
}

// save-quota FILE [--second] [--type N]
int SaveQuota(EtcdTool& t, const std::vector<std::string>& args) {
  bool first = true;
  int32_t type = QuotaDataType_USER;
  if (args.empty() || !ParseFlags(args, 1, &first, &type)) return 2;
  QuotaMap map;
  if (!ReadQuotaFile(args[0], map)) return 2;
  int err = QuotaData::SaveQuotaDataMapForOsdToETCD(map, t.handle, first);
  std::cout << "quota=" << err << std::endl;
  Print(map, type);
  return err == 0 ? 0 : 1;
}

// load-quota [--second] [--type N]
int LoadQuota(EtcdTool& t, const std::vector<std::string>& args) {
  bool first = true;
  int32_t type = QuotaDataType_USER;
  if (!ParseFlags(args, 0, &first, &type)) return 2;
  QuotaMap map;
  int err = QuotaData::LoadQuotaDataMapForOsdFromETCD(map, t.handle, first);
  std::cout << "quota=" << err << std::endl;
  Print(map, type);
  return err == 0 ? 0 : 1;
}

const EtcdCommandRegistrar kQuotaCommands({
    {"save-quota", "FILE [--second] [--type N]", SaveQuota},
    {"load-quota", "[--second] [--type N]", LoadQuota},
});

}  // namespace
