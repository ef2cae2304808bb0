#pragma once
// The publish/subscribe interface every queue backend implements. A message's
// payload is the JSON encoding of one record, without an envelope.
#include <functional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "json/encode.h"
#include "queue/errors.h"

namespace queue {

struct Message {
  std::string Topic;
  std::string Reply;
  std::string Data;  // the payload bytes
};

// Called for every message of a subscription, on the backend's own task.
using SubCallback = std::function<void(const base::Context& ctx, const Message& message)>;

class Queuer {
 public:
  virtual ~Queuer() = default;

  virtual base::Error Close() = 0;
  // Sends json, already encoded, on topic. Records go through queue::Publish.
  virtual base::Error Publish(const base::Context& ctx, const std::string& topic, const std::string& json) = 0;
  // Calls callback with ctx for every message on topic; Message::Topic is this
  // topic, whatever subject the message arrived on.
  virtual base::Error Subscribe(const base::Context& ctx, const std::string& topic, SubCallback callback) = 0;
};

// Publishes the JSON encoding of record; a record that cannot be encoded fails
// here, before anything is sent.
template <class T>
base::Error Publish(Queuer& queue, const base::Context& ctx, const std::string& topic, const T& record) {
  auto json = json::Marshal(record);
  if (!json) return json.error();
  return queue.Publish(ctx, topic, *json);
}

}  // namespace queue
