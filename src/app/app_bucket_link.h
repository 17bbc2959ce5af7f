// The bucket-link chunk operation's environment in the running daemon, for
// the App to install once the S3 pools exist and to withdraw before the
// objects it points at go away; main thread.
#pragma once

#include <memory>

class App;
struct BucketLinkEnv;

std::unique_ptr<BucketLinkEnv> MakeBucketLinkEnv(App& app);
