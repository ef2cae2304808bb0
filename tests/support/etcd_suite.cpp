/*
 * Starts the suite's shared etcd server and keeps the reason for a failed start, which SetUp
 * reports in each test.
 */
#include "support/etcd_suite.h"

#include <utility>

#include "support/process.h"

namespace testsupport {

void EtcdSuite::StartServer(EtcdServer::Options options) {
  server_ = std::make_unique<EtcdServer>(std::move(options));
  if (auto err = server_->Start()) {
    // The log is read first, because reset() destroys the server and its directory with it.
    start_error_ = base::ErrorText(err) + "\n" + server_->LogTail();
    server_.reset();
  }
}

void EtcdSuite::SetUp() {
  if (!server_) {
    if (AllowSkip()) GTEST_SKIP() << "no etcd: " << start_error_;
    FAIL() << "etcd did not start: " << start_error_;
  }
}

}  // namespace testsupport
