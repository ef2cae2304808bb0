// Connection, request deadlines and the read and write primitives.
#include <chrono>
#include <utility>

#include "clog/clog.h"
#include "etcdstore/etcdstore.h"

namespace etcdstore {

using namespace std::chrono_literals;

namespace {

// Empty entries are dropped and spaces are kept: "a:1,,b:2," gives "a:1" and "b:2". The loop also
// runs with start equal to the text's size, where it finds an empty entry and ends.
std::vector<std::string> splitEndpoints(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The etcd client's own default session TTL, used for the connection's lock session.
constexpr int64_t kSessionTTLSeconds = 60;

}  // namespace

// Connects at once, so that an unreachable store or a wrong storage version is reported here and
// not by the first operation.
base::Result<std::shared_ptr<Backend>> New(const base::Context& ctx, const Config* config) {
  if (config == nullptr) return base::Fail(storage::ErrInvalidConfiguration);
  auto backend = std::make_shared<Backend>(WithDefaults(*config));
  auto con = backend->connect(ctx);
  if (!con) return base::Fail(con.error());
  return backend;
}

Backend::Backend(Config config) : config_(std::move(config)) {}

Backend::~Backend() {
  // Tasks stop before the connection is closed; one still running could otherwise open a new
  // connection through connect().
  tasks_.Stop();
  Close(base::Background());
}

Backend::Request::Request(const base::Context& parent, base::Duration timeout) {
  std::tie(ctx_, cancel_) = base::WithTimeout(parent, timeout);
}

// Ends the request's context, so ctx() must not be used for calls that outlive the Request object.
Backend::Request::~Request() { cancel_(); }

base::Result<std::shared_ptr<etcd::Client>> Backend::connect(const base::Context& ctx) {
  auto current = connection(ctx);
  if (!current) return base::Fail(current.error());
  return current->con;
}

base::Result<Backend::Connection> Backend::connection(const base::Context& ctx) {
  {
    // A shared lock is enough to copy an open connection, so operations don't wait for one another
    // here.
    std::shared_lock lock(mu_);
    if (connection_) return *connection_;
  }
  // Opened without holding the lock, so that operations that could fail fast
  // never queue behind a slow dial. Tasks that race here open one each: the
  // first one kept serves everybody and the others are shut again.
  auto opened = open(ctx);
  if (!opened) return opened;
  Connection current;
  bool announce = false;
  {
    std::unique_lock lock(mu_);
    // Checked again because another task may have stored its connection while this one was
    // dialling.
    if (!connection_) {
      connection_ = *opened;
      // Reading and clearing the flag under the lock lets just one task take the announcement,
      // which it makes after the lock is released.
      announce = std::exchange(storeChangeUnannounced_, false);
    }
    current = *connection_;
  }
  // The clients differ only when another task's connection was kept. The one opened here was never
  // shared, so it can be shut.
  if (current.con != opened->con) shut(ctx, *opened);
  if (announce) announceStoreChange();
  return current;
}

// Changes no member: connection() decides whether the result is kept.
base::Result<Backend::Connection> Backend::open(const base::Context& ctx) const {
  etcd::ClientConfig cc;
  cc.endpoints = splitEndpoints(config_.Endpoints);
  cc.dial_timeout = config_.DialTimeout;
  // Every call gets the request deadline unless its context brings one.
  cc.request_timeout = config_.RequestTimeout;
  cc.auto_sync_interval = config_.AutoSyncInterval;
  auto client = etcd::Client::Connect(ctx, cc);
  if (!client) return base::Fail(client.error());

  // A half-opened connection is closed again so that nothing of it lingers;
  // the next operation starts from scratch.
  if (!config_.DontCheckVersion) {
    if (auto err = checkVersion(ctx, **client)) {
      (*client)->Close();
      return base::Fail(err);
    }
  }
  // The session gets the background context because the connection is shared and must outlive the
  // operation that happened to open it.
  auto session =
      etcd::Session::New(base::Background(), *client, etcd::SessionOptions{.ttl_seconds = kSessionTTLSeconds});
  if (!session) {
    (*client)->Close();
    return base::Fail(session.error());
  }
  return Connection{*client, *session, base::Chan<bool>(0)};
}

base::Error Backend::checkVersion(const base::Context& ctx, etcd::Client& client) const {
  auto resp = client.Get(ctx, std::string(storage::VersionKey));
  if (!resp) return resp.error();
  // A missing version key is refused just like a different version. The comparison is on the exact
  // text.
  if (resp->kvs.empty()) return base::NewError("invalid storage version");
  const std::string& value = resp->kvs.front().value;
  if (value != storage::StorageVersion) {
    return base::NewError(
        base::Format("invalid etcd storage version %q expect %q", value, std::string(storage::StorageVersion)));
  }
  return nullptr;
}

// The connection is taken out under the lock and shut after it, so a slow shutdown blocks nobody.
// A second call finds nothing and succeeds. Closing isn't final: the next connect() opens a new
// connection.
base::Error Backend::Close(const base::Context& ctx) {
  std::optional<Connection> gone;
  {
    std::unique_lock lock(mu_);
    gone.swap(connection_);
  }
  if (!gone) return nullptr;
  return shut(ctx, *gone);
}

base::Error Backend::shut(const base::Context& ctx, const Connection& connection) {
  // The order matters: users of the connection are told first, then the session closes while its
  // client still works, and the client goes last. Only the client's error is returned.
  connection.disconnect.Close();
  connection.concurrencySession->Close(ctx);
  return connection.con->Close();
}

base::Error Backend::Ping(const base::Context& ctx) {
  auto con = connect(ctx);
  if (!con) return con.error();
  auto req = request(etcd::WithRequireLeader(ctx));
  // Only the answer counts: a missing key is still a successful ping. Requiring a leader makes a
  // member cut off from its quorum fail.
  auto resp = (*con)->Get(req.ctx(), std::string(storage::StoreKey));
  return resp ? nullptr : resp.error();
}

base::Result<std::string> Backend::Version(const base::Context& ctx) {
  return Get(ctx, std::string(storage::VersionKey));
}

base::Result<std::string> Backend::Get(const base::Context& ctx, const std::string& key) {
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  auto resp = (*con)->Get(req.ctx(), key);
  if (!resp) return base::Fail(resp.error());
  if (resp->kvs.empty()) return base::Fail(storage::ErrDataNotFound);
  return std::move(resp->kvs.front().value);
}

// Written without a lease, so a key that had one loses it and no longer expires.
base::Error Backend::Set(const base::Context& ctx, const std::string& key, const std::string& value) {
  auto con = connect(ctx);
  if (!con) return con.error();
  auto resp = (*con)->Put(ctx, key, value);
  return resp ? nullptr : resp.error();
}

base::Result<std::vector<std::string>> Backend::Keys(const base::Context& ctx, const std::string& prefix) {
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  etcd::RangeOptions options;
  options.range_end = etcd::PrefixEnd(prefix);
  options.keys_only = true;
  // Ascending order is relied on by the batch reads, which use neighbouring names as the bounds of
  // their ranges.
  options.sort_order = etcd::SortOrder::Ascend;
  // Straight from the response's bytes: a listing can hold many keys.
  std::vector<std::string> names;
  auto read = (*con)->Scan(req.ctx(), prefix, options, [&](std::string_view key, std::string_view) {
    // Names are relative to the prefix, less one leading slash: with the prefix "/a", both "/a/7"
    // and "/a7" give "7".
    std::string_view name = key.substr(prefix.size());
    if (name.starts_with('/')) name.remove_prefix(1);
    names.emplace_back(name);
  });
  if (!read) return base::Fail(read.error());
  return names;
}

base::Result<int64_t> Backend::grantLease(const base::Context& ctx, etcd::Client& client, base::Duration ttl) {
  // Leases count whole seconds and the fraction is cut off: 90.5s is granted as 90.
  auto grant = client.LeaseGrant(ctx, std::chrono::duration_cast<std::chrono::seconds>(ttl).count());
  if (!grant) return base::Fail(grant.error());
  return grant->id;
}

// Returns 0, meaning no lease, both for a zero ttl and for a failed grant. The failure is only
// logged, so the caller's write goes ahead without expiry.
int64_t Backend::getLease(const base::Context& ctx, etcd::Client& client, base::Duration ttl) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.getLeaseTTL");
  if (ttl == base::Duration::zero()) return 0;
  auto lease = grantLease(ctx, client, ttl);
  if (!lease) {
    log.Errorf("get lease error: %s", lease.error());
    return 0;
  }
  return *lease;
}

base::Error Backend::setWithTTL(const base::Context& ctx, const std::string& key, const std::string& value,
                                base::Duration ttl) {
  auto con = connect(ctx);
  if (!con) return con.error();
  // One deadline covers both the lease grant and the put.
  auto req = request(ctx);
  int64_t lease = getLease(req.ctx(), **con, ttl);
  auto resp = (*con)->Put(req.ctx(), key, value, lease);
  return resp ? nullptr : resp.error();
}

// Deleting a key that doesn't exist succeeds, since the number of deleted keys isn't looked at.
base::Error Backend::del(const base::Context& ctx, const std::string& key) {
  auto con = connect(ctx);
  if (!con) return con.error();
  auto req = request(ctx);
  auto resp = (*con)->Delete(req.ctx(), key);
  return resp ? nullptr : resp.error();
}

// A prefix without keys gives an empty list, not ErrDataNotFound; callers that treat this as an
// error check for it themselves.
base::Result<std::vector<etcd::KeyValue>> Backend::readPrefix(const base::Context& ctx, const std::string& prefix) {
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  auto resp = (*con)->GetPrefix(req.ctx(), prefix);
  if (!resp) return base::Fail(resp.error());
  return std::move(resp->kvs);
}

}  // namespace etcdstore
