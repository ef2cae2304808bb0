// The tellora payment gateway.
#include "config/config.h"
#include "gateway/banner.h"
#include "gateway/entry.h"

int main(int argc, char** argv) {
  // The registry record carries the build's version and commit.
  config::Version = gateway::VERSION;
  config::Commit = gateway::COMMIT;
  return gateway::Main(argc, argv);
}
