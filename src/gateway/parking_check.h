#pragma once
// "/ParkingCheck": which session a card, card UID or car number belongs to,
// what it has paid and how much it owes now. Nothing is written anywhere.
#include "base/context.h"
#include "cache/cache.h"
#include "charge/charge.h"
#include "gateway/validator.h"
#include "http/message.h"

namespace gateway {

class ParkingCheck {
 public:
  // Everything given must outlive the handler.
  ParkingCheck(const Validator& validator, cache::Cache& cache, const charge::Charger& rules)
      : validator_(validator), cache_(cache), rules_(rules) {}

  // The route's first stage, on the I/O thread: a check memory answers without
  // waiting is answered here; the storage is left to the worker pool, and a
  // billing call answers when billing does.
  http::Next Start(const base::Context& ctx, const http::Request& req, http::Response& res) const;

  // The whole check, waiting for its answer: for callers off the I/O thread.
  void operator()(const base::Context& ctx, const http::Request& req, http::Response& res) const;

  // One check between its stages.
  struct Check;

 private:
  // A session billing prices: answered through reply once billing has answered.
  void AnswerBilled(Check check, const model::Session& session, http::Response res, http::Reply reply) const;
  void AnswerFound(Check check, const model::Session& session, http::Response res, const http::Reply& reply) const;

  const Validator& validator_;
  cache::Cache& cache_;
  const charge::Charger& rules_;
};

}  // namespace gateway
