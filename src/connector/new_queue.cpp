/*
 * Opens a message queue for either of two backends, NATS or Redis, chosen by the URL's scheme
 * without regard to letter case. NewQueue parses the URL and hands it to newNats or newRedis,
 * which fill a local configuration from the host and the optional query parameters and then build
 * the backend. The first error on this path is returned as it is, and no queue is built after it.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "base/url.h"
#include "clog/clog.h"
#include "connector/queue.h"
#include "connector/url_params.h"
#include "natsqueue/natsqueue.h"
#include "redisstore/queue.h"

namespace connector {

namespace {

base::Result<std::shared_ptr<queue::Queuer>> newNats(const base::Context& ctx, const base::URL& url) {
  auto log = clog::Entry(ctx).WithField("func", "queuehelper.nats");
  log.Tracef("set host to [%s]", url.host);

  natsqueue::Config config;
  // The host part is passed on whole: a list such as h1:4222,h2:4222 is not split here.
  config.URL = url.host;
  const base::Query& query = url.query;
  if (auto err = readDuration(log, query, "request_timeout", "set RequestTimeout to %s", config.TimeoutRequest)) {
    return base::Fail(err);
  }
  int reconnectBufSize = 0;  // the client's own default
  if (auto err = readInt(log, query, "reconect_buffer_size", "set ReconnectBufSize to %s", reconnectBufSize)) {
    return base::Fail(err);
  }
  config.Options.push_back(natsqueue::ReconnectBufSize(reconnectBufSize));

  auto client = natsqueue::New(&config);
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<queue::Queuer>(std::move(*client));
}

base::Result<std::shared_ptr<queue::Queuer>> newRedis(const base::Context& ctx, const base::URL& url) {
  auto log = clog::Entry(ctx).WithField("func", "queuehelper.redis");
  log.Tracef("set host to [%s]", url.host);

  redisstore::QueueConfig config;
  config.Endpoints = url.host;
  // The pointers aim into the local config, which outlives the call, so the parsed values are in
  // place before the Queue is constructed from it.
  if (auto err = readDurations(log, url.query,
                               {{"dial_timeout", "set DialTimeout to %s", &config.DialTimeout},
                                {"request_timeout", "set RequestTimeout to %s", &config.RequestTimeout}})) {
    return base::Fail(err);
  }
  // The Queue is constructed directly rather than through a factory returning a result, so the
  // only errors returned here come from the duration parameters.
  return std::shared_ptr<queue::Queuer>(std::make_shared<redisstore::Queue>(config));
}

}  // namespace

base::Result<std::shared_ptr<queue::Queuer>> NewQueue(const base::Context& ctx, std::string_view url) {
  // An unset queue URL has no scheme at all, which is not a parse error.
  if (url.empty()) return base::Fail(queue::ErrInvalidQueueScheme);
  auto parsed = base::ParseURL(url);
  if (!parsed) return base::Fail(parsed.error());
  std::string scheme = parsed->scheme;
  std::ranges::transform(scheme, scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  if (scheme == "nats") return newNats(ctx, *parsed);
  if (scheme == "redis") return newRedis(ctx, *parsed);
  return base::Fail(queue::ErrInvalidQueueScheme);
}

}  // namespace connector
