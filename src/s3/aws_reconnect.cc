#include "s3/aws_reconnect.h"

#include "s3/aws_io.h"
#include "s3/aws_s3_client_pool.h"

namespace s3 {

bool ReconnectAwsDownPass(const std::list<S3BucketCfg>& cfgs, AwsS3ClientPool& pool) {
  bool probed = false;
  for (const auto& cfg : cfgs) {
    std::shared_ptr<AwsS3Client> client = pool.Reference(cfg, false);
    if (!client) continue;
    if (ClientManager* host = client->FetchNextDown()) {
      probed = true;
      // The client's lock is not held during the probe.
      S3Outcome o = host->s3_client->HeadBucket(cfg.bucket_name);
      if (o.ok || !AwsIO::ShouldRetry(o.error)) client->SetActive(host);
    }
    pool.Release(cfg, false);
  }
  return probed;
}

}  // namespace s3
