#pragma once
// A test fixture whose suite shares one etcd server, started before the
// suite's first test and removed after its last.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/etcd_server.h"

namespace testsupport {

class EtcdSuite : public ::testing::Test {
 protected:
  // Starts the suite's server; a suite that needs other options calls it from
  // its own SetUpTestSuite.
  static void StartServer(EtcdServer::Options options = {});
  static void SetUpTestSuite() { StartServer(); }
  static void TearDownTestSuite() { server_.reset(); }

  // Without a server the test is skipped (TELLORA_ALLOW_SKIP=1) or fails; a
  // fixture's own SetUp calls this first and returns when server_ is empty.
  void SetUp() override;

  static inline std::unique_ptr<EtcdServer> server_;  // empty when it did not start

 private:
  static inline std::string start_error_;
};

}  // namespace testsupport
