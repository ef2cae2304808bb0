// Connection, the raw reads and writes and the transaction helper.
#include <algorithm>
#include <chrono>
#include <utility>

#include "redisstore/redisstore.h"
#include "redisstore/version.h"

namespace redisstore {

using namespace std::chrono_literals;

namespace {

const std::string kVersionKey = RedisKey(storage::VersionKey);

}  // namespace

// Opens no connection: the defaults are filled in here, and the first call that needs Redis dials
// through connect(). An unreachable server therefore shows up in that call, not here.
base::Result<std::shared_ptr<Backend>> New(const base::Context& /*ctx*/, const Config* config) {
  if (config == nullptr) return base::Fail(storage::ErrInvalidConfiguration);
  return std::make_shared<Backend>(WithDefaults(*config));
}

Backend::Backend(Config config) : config_(std::move(config)) {}

// Background tasks are stopped before mu_ is taken. connect() and client() lock the same mutex, so
// a task in the middle of a call could not finish while the destructor held it.
Backend::~Backend() {
  tasks_.Stop();
  std::lock_guard lock(mu_);
  if (client_) client_->Close();
}

// Ties a time-limited context to a scope. Keep the object in a named local until the call that
// uses ctx() has returned, because the destructor cancels that context.
Backend::Request::Request(const base::Context& parent, base::Duration timeout) {
  std::tie(ctx_, cancel_) = base::WithTimeout(parent, timeout);
}

Backend::Request::~Request() { cancel_(); }

// Runs at the start of each Redis operation and costs only a lock once the client exists. Building
// happens under mu_, so concurrent first calls create one client and the others wait for it. A
// failure leaves client_ empty, and the next call tries again from the start.
base::Error Backend::connect(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (client_) return nullptr;
  // A request never waits longer than the request time-out, a dial neither.
  auto client = std::make_unique<Client>(ClientOptions{
      .endpoints = config_.Endpoints,
      .master_name = "master",
      .timeout = std::min(config_.DialTimeout, config_.RequestTimeout),
  });
  // The check uses the local client, before it is stored in client_, so no other call can work
  // with a server that did not pass.
  if (!config_.DontCheckVersion) {
    if (auto err = CheckVersion(ctx, *client)) {
      client->Close();
      return err;
    }
  }
  client_ = std::move(client);
  return nullptr;
}

// Needs a successful connect() before it, as the pointer is not checked. The reference stays
// usable after the lock is released because client_, once set, is not replaced while the backend
// lives.
Client& Backend::client() {
  std::lock_guard lock(mu_);
  return *client_;
}

base::Error Backend::Close(const base::Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  // The client stays: every later call fails with its closed error.
  if (client_) client_->Close();
  return nullptr;
}

base::Error Backend::Ping(const base::Context& ctx) {
  if (auto err = connect(ctx)) return err;
  auto reply = client().Do(ctx, {"PING"});
  if (!reply) return reply.error();
  return ReplyError(*reply);
}

base::Result<std::string> Backend::Version(const base::Context& ctx) { return Get(ctx, kVersionKey); }

// Get, Set and Keys take logical keys and convert them with RedisKey; their lower-case
// counterparts expect keys already in Redis form.
base::Result<std::string> Backend::Get(const base::Context& ctx, const std::string& key) {
  return get(ctx, RedisKey(key));
}

base::Error Backend::Set(const base::Context& ctx, const std::string& key, const std::string& value) {
  return setWithTTL(ctx, RedisKey(key), value, base::Duration::zero());
}

base::Result<std::vector<std::string>> Backend::Keys(const base::Context& ctx, const std::string& prefix) {
  return keys(ctx, RedisKey(prefix));
}

// Writes the expiry in milliseconds: 15s becomes "PX", "15000". A zero or negative ttl adds no PX,
// and such a SET also clears an expiry the key had before.
Command Backend::setCommand(const std::string& key, const std::string& value, base::Duration ttl) {
  Command command{"SET", key, value};
  if (ttl > base::Duration::zero()) {
    command.push_back("PX");
    command.push_back(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(ttl).count()));
  }
  return command;
}

// Sorts a reply into three failures: the call itself failed, Redis answered with an error, or the
// key does not exist. Only the last becomes ErrDataNotFound, which GetCardTasks relies on; an
// empty stored text is a normal value.
base::Result<std::string> Backend::valueOf(base::Result<Reply> reply) {
  if (!reply) return base::Fail(reply.error());
  if (auto err = ReplyError(*reply)) return base::Fail(err);
  if (reply->IsNil()) return base::Fail(storage::ErrDataNotFound);
  return std::move(reply->text);
}

base::Error Backend::setWithTTL(const base::Context& ctx, const std::string& redis_key, const std::string& value,
                                base::Duration ttl) {
  if (auto err = connect(ctx)) return err;
  auto reply = client().Do(ctx, setCommand(redis_key, value, ttl));
  if (!reply) return reply.error();
  return ReplyError(*reply);
}

base::Result<std::string> Backend::get(const base::Context& ctx, const std::string& redis_key) {
  if (auto err = connect(ctx)) return base::Fail(err);
  return valueOf(client().Do(ctx, {"GET", redis_key}));
}

// The number of deleted keys in the reply is not looked at, so removing an absent key succeeds.
base::Error Backend::del(const base::Context& ctx, const std::string& redis_key) {
  if (auto err = connect(ctx)) return err;
  auto reply = client().Do(ctx, {"DEL", redis_key});
  if (!reply) return reply.error();
  return ReplyError(*reply);
}

// Lists with KEYS, which walks the whole keyspace of the server, and returns the names without the
// prefix. "store:sessions:S" comes back as "S" both for the prefix "store:sessions" and for
// "store:sessions:".
base::Result<std::vector<std::string>> Backend::keys(const base::Context& ctx, const std::string& redis_prefix) {
  if (auto err = connect(ctx)) return base::Fail(err);
  auto reply = client().Do(ctx, {"KEYS", redis_prefix + "*"});
  if (!reply) return base::Fail(reply.error());
  if (auto err = ReplyError(*reply)) return base::Fail(err);
  std::vector<std::string> names;
  names.reserve(reply->elements.size());
  for (const Reply& key : reply->elements) {
    std::string_view name(key.text);
    // The min() keeps remove_prefix within the text, since cutting more than the view holds is
    // undefined.
    name.remove_prefix(std::min(redis_prefix.size(), name.size()));
    if (name.starts_with(':')) name.remove_prefix(1);
    names.emplace_back(name);
  }
  return names;
}

base::Result<std::vector<std::optional<std::string>>> Backend::mget(const base::Context& ctx,
                                                                    const std::vector<std::string>& full_keys) {
  std::vector<std::optional<std::string>> values;
  // MGET without arguments is an error in Redis, so an empty request is answered here, without a
  // connection.
  if (full_keys.empty()) return values;
  if (auto err = connect(ctx)) return base::Fail(err);
  Command command{"MGET"};
  command.insert(command.end(), full_keys.begin(), full_keys.end());
  auto reply = client().Do(ctx, command);
  if (!reply) return base::Fail(reply.error());
  if (auto err = ReplyError(*reply)) return base::Fail(err);
  values.reserve(reply->elements.size());
  // A missing key still takes its place, as an empty optional, so that value i belongs to key i;
  // readPrefix depends on this.
  for (Reply& value : reply->elements) {
    if (value.IsNil()) {
      values.emplace_back();
    } else {
      values.emplace_back(std::move(value.text));
    }
  }
  return values;
}

// Lists the names, rebuilds the full keys and fetches all values with one MGET. As keys() drops a
// ":" following the prefix, the prefix must bring its own closing ":" for the rebuilt keys to
// match.
base::Result<std::vector<Backend::Stored>> Backend::readPrefix(const base::Context& ctx,
                                                               const std::string& redis_prefix) {
  auto names = keys(ctx, redis_prefix);
  if (!names) return base::Fail(names.error());
  std::vector<std::string> full_keys;
  full_keys.reserve(names->size());
  for (const auto& name : *names) full_keys.push_back(redis_prefix + name);
  auto values = mget(ctx, full_keys);
  if (!values) return base::Fail(values.error());
  std::vector<Stored> records;
  records.reserve(values->size());
  for (size_t i = 0; i < values->size(); ++i) {
    // names, full_keys and values share the index i, and each entry is moved out at most once, so
    // a skipped record does not shift the others.
    auto& value = (*values)[i];
    if (!value) continue;  // gone since the listing
    records.push_back(Stored{std::move((*names)[i]), std::move(full_keys[i]), std::move(*value)});
  }
  return records;
}

// Sends the commands between MULTI and EXEC in one pipeline and returns the results of the
// commands alone. Two commands make four replies: OK, QUEUED, QUEUED and the EXEC array. The first
// three are only checked for errors, the array is unpacked. All must go over one connection,
// because Redis keeps the transaction state per connection.
base::Result<std::vector<Reply>> Backend::execOn(const base::Context& ctx, Connection& connection,
                                                 const std::vector<Command>& commands) {
  std::vector<Command> pipeline;
  pipeline.reserve(commands.size() + 2);
  pipeline.push_back({"MULTI"});
  pipeline.insert(pipeline.end(), commands.begin(), commands.end());
  pipeline.push_back({"EXEC"});
  auto replies = connection.Pipeline(ctx, pipeline);
  if (!replies) return base::Fail(replies.error());
  // MULTI's OK and every QUEUED: a command refused while queuing aborts EXEC.
  for (size_t i = 0; i + 1 < replies->size(); ++i) {
    if (auto err = ReplyError((*replies)[i])) return base::Fail(err);
  }
  Reply& result = replies->back();
  // EXEC answers nil when a key watched on this connection has changed since its WATCH; nothing
  // was executed then.
  if (result.IsNil()) return base::Fail(storage::ErrRevisionMismatch);
  if (auto err = ReplyError(result)) return base::Fail(err);
  // Redis does not roll back: if one command fails while EXEC runs, the others have still taken
  // effect. An error from this loop therefore does not mean that nothing was written.
  for (const Reply& reply : result.elements) {
    if (auto err = ReplyError(reply)) return base::Fail(err);
  }
  return std::move(result.elements);
}

// Leases a connection for one transaction and holds the lease until execOn has read the replies,
// so no other user's commands get in between.
base::Result<std::vector<Reply>> Backend::exec(const base::Context& ctx, const std::vector<Command>& commands) {
  if (auto err = connect(ctx)) return base::Fail(err);
  auto lease = client().Acquire(ctx);
  if (!lease) return base::Fail(lease.error());
  return execOn(ctx, **lease, commands);
}

}  // namespace redisstore
