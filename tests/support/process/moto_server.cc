#include "support/process/moto_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

bool Listens(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(fd);
  return ok;
}

std::string RunCapture(const std::string& cmd, bool* ok) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) {
    if (ok) *ok = false;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (ok) *ok = rc == 0;
  return out;
}

// Requests the set-up spends before checks begin: user, policy, key.
constexpr int kFreeRequests = 3;

bool Importable(const char* modules) {
  bool ok = false;
  RunCapture(std::string("python3 -c 'import ") + modules + "' >/dev/null 2>&1", &ok);
  return ok;
}

bool HaveS3rver() {
  bool ok = false;
  RunCapture("command -v s3rver >/dev/null 2>&1", &ok);
  return ok;
}

bool S3rverPicked() {
  const char* v = getenv("ZARN_S3_SERVER");
  return v != nullptr && std::string(v) == "s3rver";
}

}  // namespace

std::string MotoServer::Unavailable(S3Need need) {
  const bool moto = !S3rverPicked() && Importable("moto, boto3");
  if (moto) return "";
  const std::string no_moto = S3rverPicked() ? "ZARN_S3_SERVER=s3rver picks s3rver"
                                             : "python3 -c 'import moto, boto3' fails: moto and boto3 are not "
                                               "installed (scripts/deps)";
  if (need == S3Need::kMoto) return no_moto;
  if (!HaveS3rver()) return no_moto + ", and no s3rver on PATH (npm install -g s3rver@3.7.1)";
  if (need == S3Need::kStoreAndBoto3 && !Importable("boto3"))
    return no_moto + "; s3rver is there but python3 -c 'import boto3' fails";
  return "";
}

MotoServer::MotoServer(const std::string& dir, const std::vector<std::string>& buckets) : dir_(dir) {
  const bool moto = !S3rverPicked() && Importable("moto, boto3");
  kind_ = moto ? "moto" : "s3rver";
  auto attempt = [&] { return moto ? StartMoto(buckets) : StartS3rver(buckets); };
  auto repick = [&] { return RepickPort(&port_); };
  port_ = FreePort();
  ready_ = StartRetryingPorts(kind_ + " in " + dir_, attempt, repick) == StartOutcome::kUp;
}

StartOutcome MotoServer::StartS3rver(const std::vector<std::string>& buckets) {
  const std::string out = dir_ + "/s3rver.out";
  std::vector<std::string> args = {"s3rver",    "--directory", dir_ + "/s3rver",     "--address",
                                   "127.0.0.1", "--port",      std::to_string(port_)};
  for (const auto& b : buckets) args.insert(args.end(), {"--configure-bucket", b});
  child_ = std::make_unique<Child>("/usr/bin/env", args, std::vector<std::string>{}, out);
  const std::string listening = "S3rver listening on 127.0.0.1:" + std::to_string(port_);
  auto up = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {}).find(listening) != std::string::npos;
  };
  WaitFor([&] { return up() || !child_->Running(); }, std::chrono::seconds(60));
  if (!up()) {
    std::ifstream in(out);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    error_ = "s3rver did not start (see " + out + ")";
    return !child_->Running() && TellsPortTaken(text) ? StartOutcome::kPortTaken : StartOutcome::kFailed;
  }
  // Its one key pair.
  access_ = "S3RVER";
  secret_ = "S3RVER";
  error_.clear();
  return StartOutcome::kUp;
}

StartOutcome MotoServer::StartMoto(const std::vector<std::string>& buckets) {
  const std::string out = dir_ + "/moto.out";
  child_ = std::make_unique<Child>(
      "/usr/bin/env",
      std::vector<std::string>{"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port_)},
      std::vector<std::string>{"INITIAL_NO_AUTH_ACTION_COUNT=" + std::to_string(kFreeRequests),
                               "S3_UPLOAD_PART_MIN_SIZE=1", "MOTO_S3_DEFAULT_KEY_BUFFER_SIZE=0"},
      out);
  auto taken = [&] {
    // Another program that holds the port answers the probe too: moto's own
    // end tells.
    WaitFor([&] { return !child_->Running(); }, std::chrono::seconds(5));
    std::ifstream in(out);
    return !child_->Running() && TellsPortTaken(std::string(std::istreambuf_iterator<char>(in), {}));
  };
  if (!WaitFor([this] { return Listens(port_) || !child_->Running(); }, std::chrono::seconds(60)) ||
      !Listens(port_) || !child_->Running()) {
    error_ = "moto_server did not start";
    return taken() ? StartOutcome::kPortTaken : StartOutcome::kFailed;
  }
  std::ostringstream py;
  py << "import boto3, json\n"
        "iam = boto3.client('iam', endpoint_url='http://127.0.0.1:"
     << port_
     << "', region_name='us-east-1', aws_access_key_id='setup', aws_secret_access_key='setup')\n"
        "iam.create_user(UserName='zarn')\n"
        "iam.put_user_policy(UserName='zarn', PolicyName='all', PolicyDocument=json.dumps({'Version': "
        "'2012-10-17', "
        "'Statement': [{'Effect': 'Allow', 'Action': '*', 'Resource': '*'}]}))\n"
        "k = iam.create_access_key(UserName='zarn')['AccessKey']\n"
        "s3 = boto3.client('s3', endpoint_url='http://127.0.0.1:"
     << port_
     << "', region_name='us-east-1', aws_access_key_id=k['AccessKeyId'], "
        "aws_secret_access_key=k['SecretAccessKey'])\n";
  for (const auto& b : buckets) py << "s3.create_bucket(Bucket='" << b << "')\n";
  py << "print(k['AccessKeyId'])\nprint(k['SecretAccessKey'])\n";
  const std::string script = dir_ + "/setup.py";
  std::ofstream(script) << py.str();
  bool ok = false;
  std::string text = RunCapture("python3 " + script + " 2>" + dir_ + "/setup.err", &ok);
  std::istringstream lines(text);
  std::getline(lines, access_);
  std::getline(lines, secret_);
  if (!ok || access_.empty() || secret_.empty()) {
    error_ = "moto set-up failed (see " + dir_ + "/setup.err)";
    return taken() ? StartOutcome::kPortTaken : StartOutcome::kFailed;
  }
  error_.clear();
  return StartOutcome::kUp;
}

std::string MotoServer::Python(const std::string& code, bool* ok) const {
  static int n = 0;
  const std::string script = dir_ + "/snippet" + std::to_string(++n) + ".py";
  std::ofstream(script)
      << "import boto3, os, sys\n"
         "s3 = boto3.client('s3', endpoint_url=os.environ['MOTO_URL'], region_name='us-east-1', "
         "aws_access_key_id=os.environ['ACCESS'], aws_secret_access_key=os.environ['SECRET'])\n"
      << code << "\n";
  return RunCapture("MOTO_URL=http://" + endpoint() + " ACCESS='" + access_ + "' SECRET='" + secret_ +
                        "' python3 " + script + " 2>>" + dir_ + "/snippet.err",
                    ok);
}

void MotoServer::Kill() {
  if (child_) {
    child_->Signal(SIGKILL);
    child_->Wait(std::chrono::seconds(10));
  }
  ready_ = false;
}
