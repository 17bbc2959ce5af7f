#include "support/process/moto_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

#include <cstdio>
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

}  // namespace

std::string MotoServer::Unavailable() {
  bool ok = false;
  RunCapture("python3 -c 'import moto, boto3' >/dev/null 2>&1", &ok);
  return ok ? "" : "python3 -c 'import moto' fails: moto and boto3 are not installed";
}

MotoServer::MotoServer(const std::string& dir, const std::vector<std::string>& buckets) : dir_(dir) {
  port_ = FreePort();
  child_ = std::make_unique<Child>(
      "/usr/bin/env",
      std::vector<std::string>{"python3", "-m", "moto.server", "-H", "127.0.0.1", "-p", std::to_string(port_)},
      std::vector<std::string>{"INITIAL_NO_AUTH_ACTION_COUNT=" + std::to_string(kFreeRequests),
                               "S3_UPLOAD_PART_MIN_SIZE=1", "MOTO_S3_DEFAULT_KEY_BUFFER_SIZE=0"},
      dir + "/moto.out");
  if (!WaitFor([this] { return Listens(port_) || !child_->Running(); }, std::chrono::seconds(60)) ||
      !Listens(port_)) {
    error_ = "moto_server did not start";
    return;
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
  const std::string script = dir + "/setup.py";
  std::ofstream(script) << py.str();
  bool ok = false;
  std::string out = RunCapture("python3 " + script + " 2>" + dir + "/setup.err", &ok);
  std::istringstream lines(out);
  std::getline(lines, access_);
  std::getline(lines, secret_);
  if (!ok || access_.empty() || secret_.empty()) {
    error_ = "moto set-up failed (see " + dir + "/setup.err)";
    return;
  }
  ready_ = true;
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
