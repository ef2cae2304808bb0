#pragma once
// The service configuration document (YAML).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/duration.h"
#include "cache/config.h"
#include "clog/clog.h"
#include "config/yaml_codec.h"

namespace config {

struct Partner {
  std::string ID;
  std::string Description;
  std::vector<std::string> Terminals;
};

struct Features {
  bool CheckCardUID = false;  // every terminal request must carry a card UID
};

// The payment journal and its worker.
struct Journal {
  int64_t MapSize = 0;  // bytes the journal file may grow to; 0 or less: 1 GiB
  int64_t Workers = 0;  // sessions updated at once; 0 or less: 32
};

// The HTTP listener's limits; 0 or less: the server's default.
struct HTTP {
  base::Duration HeaderTimeout{0};  // the header of a request
  base::Duration BodyTimeout{0};    // the body of a request
  base::Duration IdleTimeout{0};    // a kept-alive connection between requests
  base::Duration WriteTimeout{0};   // one answer
  int64_t MaxConnections = 0;       // open at once; more are closed on accept
  int64_t BodyLimit = 0;            // bytes; a larger body gets 413
};

// Size limits of a terminal request; 0 or less: the default.
struct Requests {
  int64_t TextLimit = 0;      // bytes of any one text field; default 1024
  int64_t PaymentsLimit = 0;  // payments in one request; default 100
};

struct Config {
  std::string ID;
  int64_t Device = 0;
  std::string Description;
  std::string ParkingConfigURL;
  std::vector<Partner> Partners;
  std::string BillingURL;            // with or without "grpc://"; empty: look the billing service up
  base::Duration BillingTimeout{0};  // deadline of one Calculate call; 0 or less: 10s
  std::optional<cache::Config> Cache;
  config::Features Features;
  std::optional<clog::Config> Logger;
  config::Journal Journal;
  config::HTTP HTTP;
  config::Requests Requests;
};

// The document as YAML again, for the start-up log line.
std::string ToYAML(const Config& config);

}  // namespace config

namespace config::yaml {

using json::Field;

template <>
struct Fields<Partner> {
  static constexpr auto list = std::make_tuple(Field("id", &Partner::ID), Field("description", &Partner::Description),
                                               Field("terminals", &Partner::Terminals));
};

template <>
struct Fields<Features> {
  static constexpr auto list = std::make_tuple(Field("check_card_uid", &Features::CheckCardUID));
};

template <>
struct Fields<Journal> {
  static constexpr auto list =
      std::make_tuple(Field("map_size", &Journal::MapSize), Field("workers", &Journal::Workers));
};

template <>
struct Fields<HTTP> {
  static constexpr auto list =
      std::make_tuple(Field("header_timeout", &HTTP::HeaderTimeout), Field("body_timeout", &HTTP::BodyTimeout),
                      Field("idle_timeout", &HTTP::IdleTimeout), Field("write_timeout", &HTTP::WriteTimeout),
                      Field("max_connections", &HTTP::MaxConnections), Field("body_limit", &HTTP::BodyLimit));
};

template <>
struct Fields<Requests> {
  static constexpr auto list =
      std::make_tuple(Field("text_limit", &Requests::TextLimit), Field("payments_limit", &Requests::PaymentsLimit));
};

template <>
struct Fields<cache::Config> {
  static constexpr auto list = std::make_tuple(Field("batch_size", &cache::Config::BatchSize),
                                               Field("no_cache_sessions", &cache::Config::NoCacheSessions),
                                               Field("dont_request_storage", &cache::Config::DontRequestStorage));
};

// The logger section's keys are its field names in lower case.
template <>
struct Fields<clog::Graylog> {
  static constexpr auto list =
      std::make_tuple(Field("connect", &clog::Graylog::Connect), Field("fields", &clog::Graylog::Fields));
};

template <>
struct Fields<clog::Loki> {
  static constexpr auto list =
      std::make_tuple(Field("connect", &clog::Loki::Connect), Field("batchwait", &clog::Loki::BatchWait),
                      Field("batchsize", &clog::Loki::BatchSize), Field("labels", &clog::Loki::Labels));
};

template <>
struct Fields<clog::Config> {
  static constexpr auto list =
      std::make_tuple(Field("level", &clog::Config::Level), Field("disabletimestamp", &clog::Config::DisableTimestamp),
                      Field("formatter", &clog::Config::Formatter), Field("output", &clog::Config::Output),
                      Field("reportcaller", &clog::Config::ReportCaller), Field("fields", &clog::Config::Fields),
                      Field("graylog", &clog::Config::Graylog), Field("loki", &clog::Config::Loki));
};

template <>
struct Fields<config::Config> {
  static constexpr auto list = std::make_tuple(
      Field("id", &Config::ID), Field("device", &Config::Device), Field("description", &Config::Description),
      Field("parking_config_url", &Config::ParkingConfigURL), Field("partners", &Config::Partners),
      Field("billing", &Config::BillingURL), Field("billing_timeout", &Config::BillingTimeout),
      Field("cache", &Config::Cache), Field("features", &Config::Features), Field("logger", &Config::Logger),
      Field("journal", &Config::Journal), Field("http", &Config::HTTP), Field("requests", &Config::Requests));
};

}  // namespace config::yaml
