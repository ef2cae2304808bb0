#pragma once
// "/ParkInfoPay": a terminal reports the payments it took for a session. The
// raw request is journalled before the answer, so a terminal that gets
// ResultCode 1 can count on the payment worker applying it to the session.
#include <cstdint>

#include "base/context.h"
#include "base/duration.h"
#include "cache/cache.h"
#include "database/journal.h"
#include "gateway/validator.h"
#include "http/message.h"
#include "queue/queue.h"

namespace gateway {

class ParkInfoPay {
 public:
  // Everything given must outlive the handler. grace: the parking's grace
  // time; device: this service's device number, on every payment announced.
  ParkInfoPay(const Validator& validator, cache::Cache& cache, database::DB& journal, queue::Queuer& queue,
              base::Duration grace, int64_t device)
      : validator_(validator), cache_(cache), journal_(journal), queue_(queue), grace_(grace), device_(device) {}

  void operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const;

 private:
  const Validator& validator_;
  cache::Cache& cache_;
  database::DB& journal_;
  queue::Queuer& queue_;
  const base::Duration grace_;
  const int64_t device_;
};

}  // namespace gateway
