#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "config/loader.h"
#include "support/error_values.h"
#include "support/log_capture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kParking = R"(id: P1
description: demo parking
business_logic:
  grace_time: 15m
  check_car: true
  some_future_key: 1
selectors:
  1: day
  2: night
queue: nats://127.0.0.1:4222
file_storage:
  endpoint: minio:9000
  access_key: AK
  secret_key: very-secret-value
unknown_top_level: [1, 2]
)";

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return "file://" + p.string();
  }

  // Both documents, from files, the service configuration at url.
  static base::Result<config::Documents> Load(const std::string& url) {
    return config::Load(base::Background(), url, nullptr);
  }

  fs::path dir_;
};

TEST_F(ConfigTest, LoadReadsBothDocuments) {
  std::string parking = Write("parking.yml", kParking);
  auto o = Load(Write("service.yml", "id: gw-1\ndevice: 7\nparking_config_url: " + parking +
                                         "\nbilling: grpc://billing:9000\n"
                                         "partners:\n  - id: bank\n    terminals: [T1, T2]\n"));
  ASSERT_TRUE(o) << base::ErrorText(o.error());
  EXPECT_EQ(o->service.ID, "gw-1");
  EXPECT_EQ(o->service.Device, 7);
  ASSERT_EQ(o->service.Partners.size(), 1u);
  EXPECT_EQ(o->service.Partners[0].Terminals, (std::vector<std::string>{"T1", "T2"}));
  EXPECT_EQ(o->service.BillingURL, "grpc://billing:9000");
  // Absent sections stay absent: the cache gets defaults, the logger stays as it was.
  EXPECT_FALSE(o->service.Cache.has_value());
  EXPECT_FALSE(o->service.Logger.has_value());

  EXPECT_EQ(o->parking.ID, "P1");
  EXPECT_EQ(o->parking.BusinessLogic.GraceTime, 15min);
  EXPECT_TRUE(o->parking.BusinessLogic.CheckCar);
  EXPECT_EQ(o->parking.Selectors.at(1), "day");
  EXPECT_EQ(o->parking.Selectors.at(2), "night");
  EXPECT_EQ(o->parking.Queue, "nats://127.0.0.1:4222");
  ASSERT_TRUE(o->parking.FileStorage);
  EXPECT_EQ(o->parking.FileStorage->SecretKey, "very-secret-value");
}

TEST_F(ConfigTest, MissingServiceIDStopsBeforeTheParkingDocument) {
  testsupport::LogCapture logs;
  auto o = Load(Write("service.yml", "device: 3\nparking_config_url: file:///nonexistent\n"));
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error(), config::ErrInvalidServiceID);
  EXPECT_EQ(config::ErrInvalidServiceID->Message(), "tellora: invalid service id");
  EXPECT_TRUE(logs.Has("service config load complete"));
  EXPECT_FALSE(logs.Has("parking initialization start"));
}

TEST_F(ConfigTest, LoadDataFromURIRefusesWhatItCannotRead) {
  struct Case {
    std::string url;
    base::Error want;  // null: some file error
  };
  const Case cases[] = {
      {"http://example/config.yml", config::ErrWrongURLForLoadData},
      {"/etc/tellora/config.yml", config::ErrWrongURLForLoadData},
      {"file:/etc/config.yml", config::ErrWrongURLForLoadData},
      {"storage://", config::ErrInvalidStorageConnect},
      {"file://", nullptr},
      {"storage:///config/gw", config::ErrInvalidStorageConnect},
      {"file:///nonexistent/config.yml", nullptr},
  };
  for (const auto& c : cases) {
    auto data = config::LoadDataFromURI(base::Background(), c.url, nullptr);
    ASSERT_FALSE(data.has_value()) << c.url;
    if (c.want) {
      EXPECT_EQ(data.error(), c.want) << c.url;
    } else {
      EXPECT_NE(data.error()->Message().find("no such file"), std::string::npos) << data.error()->Message();
    }
  }
}

TEST(LoaderErrorsTest, TextsAndIdentity) {
  const testsupport::ErrorValue values[] = {
      {config::ErrInvalidStorageConnect, "helper: invalid storage connect"},
      {config::ErrWrongURLForLoadData, "helper: wrong url for load data"},
  };
  testsupport::ExpectErrorValues(values);
}

TEST_F(ConfigTest, RelativeFilePathIsReadFromTheWorkingDirectory) {
  Write("relative.yml", "id: rel\n");
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  auto data = config::LoadDataFromURI(base::Background(), "file://relative.yml", nullptr);
  fs::current_path(old);
  ASSERT_TRUE(data.has_value()) << data.error()->Message();
  EXPECT_EQ(*data, "id: rel\n");
}

TEST_F(ConfigTest, DocumentErrorsAreLoggedAndReturned) {
  struct Case {
    std::string service;  // service document; {PARKING} is replaced by the parking URL
    std::string parking;
    std::string log;
  };
  const Case cases[] = {
      {"id: a\nparking_config_url: {PARKING}\n", "business_logic:\n  grace_time: 15\n",
       "unmarshal parking config error: "},
      {"id: a\nlogger:\n  level: 4\n", "", "unmarshal service config error: "},
      {"id: a\nlogger:\n  loki:\n    batchwait: 5\n", "", "unmarshal service config error: "},
      {"id: [a\n", "", "unmarshal service config error: "},
      {"id: a\nparking_config_url: ftp://x\n", "", "load parking config error: helper: wrong url for load data"},
  };
  for (const auto& c : cases) {
    testsupport::LogCapture logs;
    std::string service = c.service;
    if (auto pos = service.find("{PARKING}"); pos != std::string::npos)
      service.replace(pos, 9, Write("p.yml", c.parking));
    EXPECT_FALSE(Load(Write("s.yml", service))) << c.service;
    EXPECT_TRUE(logs.Has(c.log)) << c.service << "\n" << logs.All();
  }
}

TEST_F(ConfigTest, SectionsAreReadWithTheirDefaults) {
  std::string parking = Write("p.yml", "id: P\n");
  auto o = Load(Write("s.yml", "id: a\nparking_config_url: " + parking +
                                   "\ncache:\n  batch_size: 10\n  no_cache_sessions: true\n"
                                   "features:\n  check_card_uid: true\n"
                                   "logger:\n  formatter: 1\n  fields:\n    site: north\n"
                                   "  loki:\n    connect: http://loki:3100/api/prom/push\n"
                                   "    batchwait: 2s\n    labels:\n      app: tellora\n"
                                   "requests:\n  text_limit: 256\n"));
  ASSERT_TRUE(o) << base::ErrorText(o.error());
  EXPECT_EQ(o->service.Requests.TextLimit, 256);
  EXPECT_EQ(o->service.Requests.PaymentsLimit, 0);
  ASSERT_TRUE(o->service.Cache.has_value());
  EXPECT_EQ(o->service.Cache->BatchSize, 10);
  EXPECT_TRUE(o->service.Cache->NoCacheSessions);
  EXPECT_TRUE(o->service.Features.CheckCardUID);
  ASSERT_TRUE(o->service.Logger.has_value());
  // A logger section without "level" writes panic entries only.
  EXPECT_EQ(o->service.Logger->Level, clog::Level::Panic);
  EXPECT_EQ(o->service.Logger->Formatter, 1);
  EXPECT_EQ(o->service.Logger->Fields.at("site"), "north");
  ASSERT_TRUE(o->service.Logger->Loki.has_value());
  EXPECT_EQ(o->service.Logger->Loki->BatchWait, 2s);
  EXPECT_EQ(o->service.Logger->Loki->Labels.at("app"), "tellora");
  EXPECT_FALSE(o->service.Logger->Graylog.has_value());
  // A document without business logic has no grace time.
  EXPECT_EQ(o->parking.BusinessLogic.GraceTime, 0s);
}

TEST_F(ConfigTest, LevelNamesAreReadAsLevels) {
  for (auto [name, level] : {std::pair{"warn", clog::Level::Warning}, std::pair{"warning", clog::Level::Warning},
                             std::pair{"trace", clog::Level::Trace}, std::pair{"error", clog::Level::Error}}) {
    auto c = config::yaml::Unmarshal<config::Config>(std::string("logger:\n  level: ") + name + "\n");
    ASSERT_TRUE(c.has_value()) << name;
    EXPECT_EQ(c->Logger->Level, level) << name;
  }
}

TEST_F(ConfigTest, BillingTimeoutIsDurationText) {
  auto set = config::yaml::Unmarshal<config::Config>("billing: grpc://b:9000\nbilling_timeout: 2.5s\n");
  ASSERT_TRUE(set.has_value()) << set.error()->Message();
  EXPECT_EQ(set->BillingTimeout, 2500ms);
  EXPECT_NE(config::ToYAML(*set).find("billing_timeout: 2.5s"), std::string::npos) << config::ToYAML(*set);
  // Absent: zero, which the charge rules read as their default.
  auto absent = config::yaml::Unmarshal<config::Config>("billing: grpc://b:9000\n");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(absent->BillingTimeout, 0s);
  EXPECT_FALSE(config::yaml::Unmarshal<config::Config>("billing_timeout: 10\n").has_value());
}

TEST_F(ConfigTest, WrittenBackDocumentsNeverShowTheSecretKey) {
  auto parking = config::yaml::Unmarshal<config::Parking>(kParking);
  ASSERT_TRUE(parking.has_value()) << parking.error()->Message();

  std::string yaml = config::ToYAML(*parking);
  EXPECT_EQ(yaml.find("very-secret-value"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("secret_key"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("access_key: AK"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("grace_time: 15m"), std::string::npos) << yaml;
  EXPECT_NE(yaml.find("skidata: ~"), std::string::npos) << yaml;
  EXPECT_EQ(yaml.find("address"), std::string::npos) << "empty values are left out:\n" << yaml;

  // The written text reads back to the same values.
  auto again = config::yaml::Unmarshal<config::Parking>(yaml);
  ASSERT_TRUE(again.has_value()) << again.error()->Message();
  EXPECT_EQ(again->BusinessLogic.GraceTime, 15min);
  EXPECT_EQ(again->Selectors, parking->Selectors);

  std::string text = parking->String();
  EXPECT_EQ(text.find("very-secret-value"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ID\":\"P1\""), std::string::npos) << text;
  // Business logic sits among the parking's own keys; durations in nanoseconds.
  EXPECT_NE(text.find("\"GraceTime\":900000000000"), std::string::npos) << text;
  EXPECT_EQ(text.find("BusinessLogic"), std::string::npos) << text;
}

TEST_F(ConfigTest, WrittenBackDocumentsHideThePasswordsOfTheirAddresses) {
  auto service = config::yaml::Unmarshal<config::Config>(
      "id: gw\n"
      "parking_config_url: storage://cfg:pw-parking@/config/parking\n"
      "billing: grpc://bill:pw-billing@billing:9000\n"
      "logger:\n"
      "  loki:\n    connect: http://lk:pw-loki@loki:3100/loki/api/v1/push\n"
      "  graylog:\n    connect: gl:pw-graylog@graylog:12201\n");
  ASSERT_TRUE(service.has_value()) << service.error()->Message();
  auto parking = config::yaml::Unmarshal<config::Parking>("id: P1\nqueue: nats://q:pw-queue@nats:4222\n");
  ASSERT_TRUE(parking.has_value()) << parking.error()->Message();

  const std::string yaml = config::ToYAML(*service) + config::ToYAML(*parking);
  for (const char* shown :
       {"storage://cfg:xxxxx@/config/parking", "grpc://bill:xxxxx@billing:9000",
        "http://lk:xxxxx@loki:3100/loki/api/v1/push", "gl:xxxxx@graylog:12201", "nats://q:xxxxx@nats:4222"}) {
    EXPECT_NE(yaml.find(shown), std::string::npos) << shown << "\n" << yaml;
  }
  EXPECT_EQ(yaml.find("pw-"), std::string::npos) << yaml;
  // The documents themselves keep what connecting needs.
  EXPECT_EQ(service->Logger->Loki->Connect, "http://lk:pw-loki@loki:3100/loki/api/v1/push");
  EXPECT_EQ(parking->Queue, "nats://q:pw-queue@nats:4222");
}

}  // namespace
