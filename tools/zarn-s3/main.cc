// zarn-s3: runs one request of the S3 layer (s3::AwsIO) against a
// bucket and prints its outcome. The keys come from the environment
// (ZARN_S3_ACCESS_KEY, ZARN_S3_SECRET_KEY) or from a file of "access=" and
// "secret=" lines (--keys-file), never from the command line, and are
// never printed or logged.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/logger.h"
#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"
#include "s3/http_transport.h"
#include "s3/s3_alloc.h"
#include "tools/common/tool_cli.h"

namespace {

struct Args {
  std::map<std::string, std::string> opt;
  std::vector<std::string> pos;
  bool Has(const std::string& k) const { return opt.count(k) != 0; }
  std::string Get(const std::string& k, const std::string& d = "") const {
    auto it = opt.find(k);
    return it == opt.end() ? d : it->second;
  }
  uint64_t Num(const std::string& k, uint64_t d) const {
    auto it = opt.find(k);
    return it == opt.end() ? d : std::strtoull(it->second.c_str(), nullptr, 10);
  }
};

int Fail(const std::string& why) {
  std::cerr << "zarn-s3: " << why << "\n";
  return 2;
}

bool ReadKeys(const Args& a, std::string* access, std::string* secret, std::string* why) {
  if (a.Has("--keys-file")) {
    std::ifstream f(a.Get("--keys-file"));
    if (!f) {
      *why = "cannot read the keys file";
      return false;
    }
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind("access=", 0) == 0) *access = line.substr(7);
      if (line.rfind("secret=", 0) == 0) *secret = line.substr(7);
    }
  } else {
    if (const char* v = std::getenv("ZARN_S3_ACCESS_KEY")) *access = v;
    if (const char* v = std::getenv("ZARN_S3_SECRET_KEY")) *secret = v;
  }
  if (access->empty() || secret->empty()) {
    *why = "no keys: set ZARN_S3_ACCESS_KEY and ZARN_S3_SECRET_KEY or give --keys-file";
    return false;
  }
  return true;
}

int Status(s3::S3Status st) {
  std::cout << "status=" << st.Name() << "(" << static_cast<int>(st.value) << ")\n";
  return st == s3::S3Status::Ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  CLI::App app{
      "Runs one request of the S3 layer against a bucket and prints its outcome. The keys come from\n"
      "ZARN_S3_ACCESS_KEY and ZARN_S3_SECRET_KEY or from --keys-file (lines access= and secret=),\n"
      "never from the command line."};
  toolcli::Setup(app, "zarn-s3");
  // Every option lands in a.opt as text; a number is checked first and kept
  // in decimal.
  auto text = [&a](CLI::App& at, const std::string& name, const std::string& help) {
    return at.add_option_function<std::string>(
        name, [&a, name](const std::string& v) { a.opt[name] = v; }, help);
  };
  auto number = [&a](CLI::App& at, const std::string& name, const std::string& help, bool size) {
    return at
        .add_option_function<std::string>(
            name,
            [&a, name, size](const std::string& v) {
              int64_t n = 0;
              uint64_t u = 0;
              const bool ok =
                  size ? toolcli::ParseSize(v, 0, INT64_MAX, &n) : toolcli::ParseUint(v, INT64_MAX, &u);
              if (!ok)
                throw CLI::ValidationError(name, std::string(size ? "not a size" : "not a number") + ": " + v);
              a.opt[name] = std::to_string(size ? static_cast<uint64_t>(n) : u);
            },
            help)
        ->type_name(size ? "SIZE" : "N");
  };
  auto flag = [&a](CLI::App& at, const std::string& name, const std::string& help) {
    return at.add_flag_callback(
        name, [&a, name] { a.opt[name] = "1"; }, help);
  };
  text(app, "--host", "the S3 host(s), H[,H...]")->required();
  text(app, "--bucket", "the bucket")->required();
  text(app, "--region", "its region");
  flag(app, "--https", "https (http by default)");
  flag(app, "--virtual", "virtual-host addressing (path style by default)");
  number(app, "--bucket-id", "the bucket's id (1)", false);
  text(app, "--keys-file", "the file of the keys");
  text(app, "--resolve", "pin a name to an address, NAME:PORT:ADDR");
  text(app, "--log", "the S3 layer's log");
  number(app, "--timeout-ms", "a request's time-out (300000)", false);
  for (const char* refused : {"--access", "--secret", "--access-key", "--secret-key"})
    app.add_option_function<std::string>(
           refused,
           [](const std::string&) {
             throw CLI::ValidationError(
                 "keys are never taken from the command line; use the environment or --keys-file");
           },
           "refused")
        ->group("");
  app.fallthrough();
  struct Cmd {
    const char* name;
    const char* args;  // the positionals' help
    int min, max;  // how many
    const char* help;
  };
  const Cmd cmds[] = {
      {"put", "KEY FILE", 2, 2, "upload FILE as KEY (one PUT or the transfer manager)"},
      {"get", "KEY FILE", 2, 2, "download KEY (or a range of it) into FILE"},
      {"head", "KEY", 1, 1, "the object's size, etag and time"},
      {"list", "", 0, 0, "the objects, a line each"},
      {"delete", "KEY", 1, 1, "remove KEY"},
      {"mp-create", "KEY", 1, 1, "start a multipart upload; prints its id"},
      {"mp-put", "KEY UPLOAD_ID FILE", 3, 3, "upload parts of FILE; prints one \"PART ETAG\" line per part"},
      {"mp-complete", "KEY UPLOAD_ID PART=ETAG...", 2, -1, "complete the upload"},
      {"mp-abort", "KEY UPLOAD_ID", 2, 2, "abort the upload"},
      {"test-bucket", "", 0, 0, "the bucket test"},
  };
  std::vector<std::string> args;
  for (const Cmd& c : cmds) {
    CLI::App* sub = app.add_subcommand(c.name, c.help);
    if (c.max != 0)
      sub->add_option("ARGS", args, c.args)->expected(c.min, c.max < 0 ? 1 << 20 : c.max)->required();
    const std::string n = c.name;
    if (n == "get") {
      for (const char* o : {"--offset", "--len", "--local-off", "--size-hint"}) number(*sub, o, "", true);
      text(*sub, "--etag", "the etag the object must have");
      text(*sub, "--eid", "with --etag");
    } else if (n == "list") {
      text(*sub, "--prefix", "only keys with this prefix");
      text(*sub, "--marker", "after this key");
      number(*sub, "--max", "keys at most (1000)", false);
    } else if (n == "mp-create" || n == "mp-complete") {
      text(*sub, "--old-etag-eid", "the former etag's eid");
    } else if (n == "mp-put") {
      number(*sub, "--part-index", "the first part's index (0)", false);
      number(*sub, "--part-size", "bytes per part", true);
      number(*sub, "--part-step", "the index step (1)", false);
      number(*sub, "--start", "the first byte of FILE (0)", true);
      number(*sub, "--end", "the end (the file's size)", true);
    } else if (n == "test-bucket") {
      flag(*sub, "--fail-fast", "no retries");
    }
  }
  app.require_subcommand(0, 1);
  if (int rc = toolcli::Parse(app, argc, argv); rc >= 0) return rc;
  if (app.get_subcommands().empty()) return Fail("no command (see --help)");
  a.pos.push_back(app.get_subcommands().front()->get_name());
  a.pos.insert(a.pos.end(), args.begin(), args.end());
  std::string access, secret, why;
  if (!ReadKeys(a, &access, &secret, &why)) return Fail(why);
  if (a.Has("--log")) Logger::logger_ = std::make_unique<Logger>(LogDbg, a.Get("--log"));
  if (a.Has("--resolve")) s3::CurlHandlePool::SetResolvePins({a.Get("--resolve")});

  S3BucketCfg cfg;
  cfg.ver = 1;
  cfg.bucket_id = static_cast<uint32_t>(a.Num("--bucket-id", 1));
  cfg.host = a.Get("--host");
  cfg.bucket_name = a.Get("--bucket");
  cfg.protocol = a.Has("--https") ? 0 : 1;
  cfg.uri = a.Has("--virtual") ? 0 : 1;
  cfg.access = access;
  cfg.secret = secret;
  cfg.region = a.Get("--region");
  cfg.type = 2;

  s3::S3IO::InitParser();
  int rc = 0;
  {
    s3::AwsS3ClientPoolSettings ps{
        false, 4, 8u << 20, 8u << 20, 4, 16, static_cast<uint32_t>(a.Num("--timeout-ms", 300000))};
    s3::AwsS3ClientPool pool(ps);
    auto io = s3::CreateS3IO(2, &pool);
    io->InitForOsd(0, 0, cfg, [](uint16_t, uint16_t, bool) { return false; });
    const std::string cmd = a.pos[0];
    auto need = [&](size_t n) { return a.pos.size() >= n + 1; };
    if (cmd == "put" && need(2)) {
      s3::Context ctx;
      ctx.s3key = a.pos[1];
      ctx.local_file = a.pos[2];
      struct stat st {};
      ctx.s3_size = stat(ctx.local_file.c_str(), &st) == 0 ? st.st_size : 0;
      rc = Status(io->PutObject(ctx));
      if (rc == 0) std::cout << "etag=" << ctx.etag << "\n";
    } else if (cmd == "get" && need(2)) {
      s3::Context ctx;
      ctx.s3key = a.pos[1];
      ctx.local_file = a.pos[2];
      ctx.s3_off = a.Num("--offset", 0);
      ctx.len = a.Num("--len", 0);
      ctx.local_off = a.Num("--local-off", 0);
      ctx.size_hint = static_cast<int64_t>(a.Num("--size-hint", 0));
      ctx.etag = a.Get("--etag");
      ctx.eid = a.Get("--eid");
      rc = Status(io->GetObject(ctx));
      std::cout << "bytes=" << ctx.bytes_read << "\n";
    } else if (cmd == "head" && need(1)) {
      s3::Context ctx;
      ctx.s3key = a.pos[1];
      rc = Status(io->HeadObject(ctx, false));
      if (rc == 0)
        std::cout << "size=" << ctx.s3_size << "\netag=" << ctx.etag << "\nmtime_ms=" << ctx.mtime_ms
                  << "\nold_etag_eid=" << ctx.old_etag_eid << "\n";
    } else if (cmd == "list") {
      s3::ListObjectsContext lc;
      lc.bcfg = cfg;
      lc.prefix = a.Get("--prefix");
      lc.marker = a.Get("--marker");
      lc.batch = static_cast<int32_t>(a.Num("--max", 1000));
      rc = Status(io->ListObjects(lc));
      for (const auto& o : lc.objects) std::cout << o.key << " " << o.size << " " << o.etag << "\n";
      if (rc == 0) std::cout << "truncated=" << lc.truncated << "\nmarker=" << lc.marker << "\n";
    } else if (cmd == "delete" && need(1)) {
      s3::Context ctx;
      ctx.s3key = a.pos[1];
      rc = Status(io->DelObject(ctx));
    } else if (cmd == "mp-create" && need(1)) {
      std::string id = io->CreateMultipartUploadID(cfg, a.pos[1], a.Get("--old-etag-eid"));
      if (id.empty()) {
        std::cout << "status=" << s3::S3Status(s3::S3Status::S3Failed).Name() << "(129)\n";
        rc = 1;
      } else {
        std::cout << "upload_id=" << id << "\n";
      }
    } else if (cmd == "mp-put" && need(3)) {
      s3::JointPutContext j;
      j.bcfg = cfg;
      j.key = a.pos[1];
      j.upload_id = a.pos[2];
      j.local_file = a.pos[3];
      struct stat st {};
      const uint64_t size = stat(j.local_file.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
      j.part_index = static_cast<int32_t>(a.Num("--part-index", 0));
      j.part_step = static_cast<uint16_t>(a.Num("--part-step", 1));
      j.start_off = a.Num("--start", 0);
      j.end_off = a.Num("--end", size);
      j.part_size = static_cast<uint32_t>(a.Num("--part-size", j.end_off - j.start_off));
      rc = Status(io->PutJointObject(j));
      for (const auto& p : j.completed_parts) std::cout << p.part_number << " " << p.etag << "\n";
    } else if (cmd == "mp-complete" && need(2)) {
      std::list<s3::JointPutCompletedPart> parts;
      for (size_t i = 3; i < a.pos.size(); ++i) {
        size_t eq = a.pos[i].find('=');
        if (eq == std::string::npos) return Fail("a part is PART=ETAG");
        parts.push_back(
            {static_cast<int32_t>(std::atoi(a.pos[i].substr(0, eq).c_str())), a.pos[i].substr(eq + 1)});
      }
      std::string etag;
      rc = Status(io->CompleteMultipartUpload(cfg, a.pos[1], a.pos[2], parts, etag, a.Get("--old-etag-eid")));
      if (rc == 0) std::cout << "etag=" << etag << "\n";
    } else if (cmd == "mp-abort" && need(2)) {
      rc = Status(io->AbortMultipartUpload(a.pos[1], a.pos[2]));
    } else if (cmd == "test-bucket") {
      s3::TestBucketResult r = io->TestBucket(cfg, a.Has("--fail-fast"));
      std::cout << "ok=" << r.ok << "\nerr=" << r.err << "\n";
      rc = r.ok ? 0 : 1;
    }
  }
  Logger::logger_.reset();
  s3::S3IO::CleanupParser();
  return rc;
}
