/*
 * Opens the shared storage named by a URL, in etcd or in Redis. NewStorage parses the text and
 * picks newEtcd or newRedis by scheme; each copies the host into its store's configuration,
 * overlays the query parameters that are present and then asks the store's own New for a client. A
 * malformed duration or integer stops this before New is called, whereas the version flag accepts
 * any text and so cannot fail.
 */
#include <algorithm>
#include <cctype>
#include <string>

#include "base/url.h"
#include "clog/clog.h"
#include "connector/storage.h"
#include "connector/url_params.h"
#include "etcdstore/etcdstore.h"
#include "redisstore/redisstore.h"

namespace connector {

namespace {

// Every text but "false" (in any letter case) means true, the empty text too.
bool parseFlag(std::string text) {
  // text is the function's own copy, so lowering it in place leaves the caller's string alone.
  // "FALSE" gives false, while "0" and "no" give true.
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text != "false";
}

// dont_check_version, when present, read by parseFlag.
void readVersionCheck(const clog::LogEntry& log, const base::Query& query, bool& dont_check) {
  // Without this test an absent parameter would reach parseFlag and overwrite the default held in
  // dont_check.
  if (!query.Has("dont_check_version")) return;
  dont_check = parseFlag(query.Get("dont_check_version"));
  log.Tracef("set service DontCheckVersion to %t", dont_check);
}

base::Result<std::shared_ptr<storage::Storager>> newEtcd(const base::Context& ctx, const base::URL& url) {
  auto log = clog::Entry(ctx).WithField("func", "storagehelper.etcd");
  log.Tracef("set host to [%s]", url.host);

  etcdstore::Config config;
  config.Endpoints = url.host;
  // The parameter service_ttl lands in the field TTL here, but in ServiceTTL for Redis.
  if (auto err = readDurations(log, url.query,
                               {{"dial_timeout", "set DialTimeout to %s", &config.DialTimeout},
                                {"request_timeout", "set RequestTimeout to %s", &config.RequestTimeout},
                                {"storage_ttl", "set StorageTTL to %s", &config.StorageTTL},
                                {"service_ttl", "set service TTL to %s", &config.TTL}})) {
    return base::Fail(err);
  }
  readVersionCheck(log, url.query, config.DontCheckVersion);

  auto client = etcdstore::New(ctx, &config);
  if (!client) return base::Fail(client.error());
  return std::shared_ptr<storage::Storager>(*client);
}

base::Result<std::shared_ptr<storage::Storager>> newRedis(const base::Context& ctx, const base::URL& url) {
  auto log = clog::Entry(ctx).WithField("func", "storagehelper.redis");
  log.Tracef("set host to [%s]", url.host);

  redisstore::Config config;
  config.Endpoints = url.host;
  // Parameters are read in the order of this list, not of the URL: if dial_timeout and
  // wait_timeout are both malformed, the error returned is the one for dial_timeout.
  if (auto err = readDurations(log, url.query,
                               {{"dial_timeout", "set DialTimeout to %s", &config.DialTimeout},
                                {"request_timeout", "set RequestTimeout to %s", &config.RequestTimeout},
                                {"lock_timeout", "set LockTimeout to %s", &config.LockTimeout},
                                {"storage_ttl", "set StorageTTL to %s", &config.StorageTTL},
                                {"service_ttl", "set service TTL to %s", &config.ServiceTTL},
                                {"wait_timeout", "set WaitTimeout to %s", &config.WaitTimeout}})) {
    return base::Fail(err);
  }
  // Read apart from the list above because it is a plain integer, not a duration; it is reached
  // only once every duration has parsed.
  if (auto err = readInt(log, url.query, "wait_replicas", "set WaitReplicas to %v", config.WaitReplicas)) {
    return base::Fail(err);
  }
  readVersionCheck(log, url.query, config.DontCheckVersion);

  auto store = redisstore::New(ctx, &config);
  if (!store) return base::Fail(store.error());
  return std::shared_ptr<storage::Storager>(*store);
}

}  // namespace

base::Result<std::shared_ptr<storage::Storager>> NewStorage(const base::Context& ctx, std::string_view text) {
  auto url = base::ParseURL(text);
  if (!url) return base::Fail(url.error());
  // Empty text gets no check of its own, as it does in NewQueue; it goes through ParseURL, and the
  // scheme that comes back must match exactly.
  if (url->scheme == "etcd") return newEtcd(ctx, *url);
  if (url->scheme == "redis") return newRedis(ctx, *url);
  return base::Fail(base::NewError("invalid storage scheme"));
}

}  // namespace connector
