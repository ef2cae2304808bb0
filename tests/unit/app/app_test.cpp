/*
 * Checks how the gateway describes itself in its registry record and how far startup gets when the
 * parking document names no queue. The first test builds the record from a command line and a
 * service document. The second runs App::Start against the etcd named by the environment, with
 * documents in a temporary directory, then searches the captured log for the order of the steps
 * and for the secret.
 */
#include "app/app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/banner.h"
#include "queue/errors.h"
#include "support/etcd_server.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

TEST(RegistryRecord, DescribesThisGatewayFromItsDocumentAndCommandLine) {
  config::CLI cli;
  cli.ConfigURL = "file:///etc/tellora/service.yml";
  cli.AdvertiseAddress = "10.0.0.1:8080";
  config::Config service;
  service.ID = "gw-1";
  service.Device = 7;

  // Taken before the call, so that Start can be checked against a lower bound without knowing the
  // exact time.
  const base::Time before = base::Time::Now();
  const model::Service record = app::RegistryRecord(cli, service);
  EXPECT_EQ(record.ID, "gw-1");
  EXPECT_EQ(record.Name, "tellora");
  EXPECT_EQ(record.Type, model::ServiceType::Gateway);
  EXPECT_EQ(record.Device, 7);
  EXPECT_EQ(record.AdvertiseAddress, "10.0.0.1:8080");
  EXPECT_EQ(record.ConfigURL, "file:///etc/tellora/service.yml");
  EXPECT_EQ(record.Version, app::VERSION);
  EXPECT_EQ(record.Commit, app::COMMIT);
  EXPECT_FALSE(record.Start.Before(before));
}

// The assembly against the real storage: it stops at the queue when the
// parking document names none, after writing both documents to the log.
TEST(App, StopsAtQueueInitWithoutAQueueAndHidesTheSecretKey) {
  auto endpoints = testsupport::EtcdEndpointsFromEnv();
  // Without endpoints the test fails unless skipping is allowed, so a run meant to cover etcd
  // cannot pass by leaving it out.
  if (endpoints.empty()) {
    if (testsupport::AllowSkip()) GTEST_SKIP() << "TELLORA_ETCD_ENDPOINTS is not set";
    FAIL() << "TELLORA_ETCD_ENDPOINTS is not set";
  }
  const std::string dir = testsupport::MakeTempDir("app");
  // Writes a document and returns its file URL, which lets the service document below refer to the
  // parking document.
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir + "/" + name) << text;
    return "file://" + dir + "/" + name;
  };
  std::string parking = write("parking.yml", "id: P1\nfile_storage:\n  secret_key: very-secret-value\n");
  config::CLI cli;
  cli.ConfigURL = write("service.yml", "id: gw-new\nparking_config_url: " + parking + "\n");
  cli.StorageURL = "etcd://" + endpoints[0] + "?dont_check_version=true";
  cli.Path = dir;

  testsupport::LogCapture logs;
  auto built = app::App::Start(base::Background(), cli);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error(), queue::ErrInvalidQueueScheme);
  EXPECT_EQ(built.error()->Message(), "invalid queue scheme");

  std::vector<std::string> steps = {"storage init complete", "service config load complete",
                                    "logger init complete",  "service config: ",
                                    "parking config: ",      "queue init"};
  // Starts below any valid index, so a first step at index 0 passes; each later step must come
  // strictly after the one before it.
  int last = -1;
  for (const auto& step : steps) {
    int at = logs.Index(step);
    EXPECT_GT(at, last) << step << "\n" << logs.All();
    last = at;
  }
  // Startup must not go on past the failed step.
  EXPECT_FALSE(logs.Has("queue init complete"));
  EXPECT_FALSE(logs.Has("cache initialization start"));
  EXPECT_FALSE(logs.Has("very-secret-value")) << logs.All();
  testsupport::RemoveAll(dir);
}

}  // namespace
