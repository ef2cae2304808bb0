#pragma once
// The pay-station state relay: a station posts its state as XML or JSON, and
// the state goes out again as JSON on the queue topic "states". Nothing is
// kept here; a report that fails is lost unless the station sends it again.
#include <string>
#include <tuple>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "json/fields.h"
#include "queue/queue.h"
#include "state/states.h"

namespace state {

// One report: <message><id>..</id><state>..</state></message>, or the same as
// a JSON object.
struct Message {
  std::string ID;  // the station's identifier
  Parkomat State;
};

// Serves "/state" for any method: decodes the report, publishes its state on
// "states" through the queue, answers "OK".
class Relay {
 public:
  // queue must outlive the relay.
  explicit Relay(queue::Queuer& queue) : queue_(queue) {}

  void operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const;

 private:
  queue::Queuer& queue_;
};

// Whether the first Content-Type value lists "application/xml" among its
// comma-separated media types, before any part that is not a media type.
// "text/xml" does not count.
bool hasXMLContentType(const http::Request& req);
// The same for "application/json"; true when there is no Content-Type.
bool hasJSONContentType(const http::Request& req);

// The report in an XML body. Only UTF-8 is read: a body that declares another
// encoding is refused.
base::Result<Message> DecodeXML(std::string_view body);
// The report in the first JSON value of body; what follows it is ignored.
// Keys match without regard to letter case.
base::Result<Message> DecodeJSON(std::string_view body);

}  // namespace state

template <>
struct json::Fields<state::Message> {
  static constexpr auto list =
      std::make_tuple(Field("id", &state::Message::ID), Field("State", &state::Message::State));
};
