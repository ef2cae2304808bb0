#pragma once
// Parking sessions of a gateway test on Redis, written as the parking's
// other services write them and read back as the worker left them.
#include <unistd.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "json/decode.h"
#include "model/session.h"
#include "support/redis_cli.h"

namespace testsupport {

// An active session with its card and car.
struct ParkedSession {
  std::string id;
  std::string card;
  std::string car;
};

// The i-th session of this test process; prefix tells the tests apart. The
// car number is one terminals send and the cache keeps as it is: letters of
// the plate alphabet and digits.
inline ParkedSession MakeParkedSession(const std::string& prefix, int i) {
  const std::string id = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(i);
  return {.id = id,
          .card = "card-" + id,
          .car = "A" + std::to_string(100 + getpid() % 900) + "BC" + std::to_string(10 + i)};
}

// Writes the session's card record and the session holding card and car on server.
inline base::Error PutRedisSession(const std::string& server, const ParkedSession& s) {
  const std::string card = R"({"id":")" + s.card + R"(","status":0,"session_id":")" + s.id + R"("})";
  const std::string session = R"({"id":")" + s.id + R"(","status":1,"card":{"id":")" + s.card + R"(","session_id":")" +
                              s.id + R"("},"car":{"number":")" + s.car + R"(","session":")" + s.id +
                              R"("},"last_changed":"2020-01-01T00:00:00Z"})";
  for (const auto& [key, value] : {std::pair{"/store/cards/" + s.card, card}, {"/store/sessions/" + s.id, session}}) {
    const CommandResult r = RedisCli(server, {"SET", RedisForm(key), value});
    if (r.exit_code != 0 || !r.output.starts_with("OK")) return base::NewError("SET " + key + ": " + r.output);
  }
  return nullptr;
}

// The UINs of the payments the session holds on server, in its order; empty
// when it cannot be read.
inline std::vector<std::string> StoredRedisUINs(const std::string& server, const std::string& session_id) {
  std::vector<std::string> out;
  const CommandResult r = RedisCli(server, {"GET", RedisForm("/store/sessions/" + session_id)});
  model::Session session;
  if (r.exit_code != 0 || json::Unmarshal(r.output, session)) return out;
  for (const auto& payment : session.Payments) out.push_back(payment.UIN);
  return out;
}

// A terminal's ParkingCheck by car number.
inline std::string CheckByCarXML(const std::string& number) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><Request RecordVersion="2" Operation="ParkingCheck">)"
         "<PartnerId>P1</PartnerId><ParkingId>IT-PARKING</ParkingId><TermId>T1</TermId><SessionId>TS-1</SessionId>"
         "<CarNo>" +
         number + "</CarNo><RequestTime>2023-02-01T10:00:00Z</RequestTime></Request>";
}

}  // namespace testsupport
