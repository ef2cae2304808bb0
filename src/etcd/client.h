#pragma once
// A thin etcd v3 client over gRPC: KV, Txn, leases with keep-alive, watches,
// cluster membership, and etcd's concurrency recipe (Session, Mutex) with the
// same key forms as etcdctl, so that its locks and ours exclude each other.
//
// Every call takes a base::Context; its cancellation ends the call and its
// deadline becomes the gRPC deadline. Errors: a gRPC status becomes an Error
// with the server's text ("etcdserver: requested lease not found", ...);
// a call ended by its context returns base::ErrCanceled or
// base::ErrDeadlineExceeded (compare by identity).
//
// Failover: the client keeps one gRPC channel per endpoint and uses one at a
// time. When the endpoint in use is unreachable the call moves to the next
// one. Reads and other repeatable calls are retried there after any
// UNAVAILABLE; writes, transactions and lease grants are retried only when
// the request cannot have reached a server (the endpoint was not connected,
// or the server answered "etcdserver: no leader"). Retries go on until the
// context is done, at most for DialTimeout after the first failure.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"

namespace etcd {

// Returned by Mutex::TryLock while another session holds the lock.
extern const base::Error ErrLocked;  // "mutex: Locked by another session"
// Returned by Mutex::Lock when our key vanished (the session's lease expired).
extern const base::Error ErrSessionExpired;  // "mutex: session is expired"
// Calls on a closed client.
extern const base::Error ErrClientClosed;  // "etcdclient: client is closed"
// No endpoint answered within the dial timeout.
extern const base::Error ErrNoAvailableEndpoints;  // "etcdclient: no available endpoints"
// A lease that expired or was revoked.
extern const base::Error ErrLeaseNotFound;  // "etcdserver: requested lease not found"

struct ClientConfig {
  std::vector<std::string> endpoints = {"127.0.0.1:2379"};  // "host:port"
  base::Duration dial_timeout = std::chrono::seconds(5);
  // Deadline of a whole call whose context has none (waiting for a connection
  // and retries included); 0 leaves such calls unbounded. Watches and the
  // renewal tasks of KeepAlive are not calls of this kind.
  base::Duration request_timeout{0};
  // Period of the endpoint refresh from the cluster's member list; 0 = never.
  base::Duration auto_sync_interval = std::chrono::hours(10);
  // Every call fails when the cluster has no leader (see WithRequireLeader).
  bool require_leader = false;
};

// A context whose calls fail with "etcdserver: no leader" while the cluster has
// no leader, instead of being served by a partitioned member.
base::Context WithRequireLeader(const base::Context& ctx);

struct KeyValue {
  std::string key;
  std::string value;
  int64_t create_revision = 0;
  int64_t mod_revision = 0;
  int64_t version = 0;
  int64_t lease = 0;
};

struct ResponseHeader {
  uint64_t cluster_id = 0;
  uint64_t member_id = 0;
  int64_t revision = 0;
  uint64_t raft_term = 0;
};

// The range end that covers every key beginning with prefix ("\0" for "").
std::string PrefixEnd(std::string_view prefix);

enum class SortOrder { None = 0, Ascend = 1, Descend = 2 };
enum class SortTarget { Key = 0, Version = 1, Create = 2, Mod = 3, Value = 4 };

struct RangeOptions {
  std::string range_end;  // "" = the single key; PrefixEnd(key) = the prefix
  int64_t limit = 0;      // 0 = no limit
  int64_t revision = 0;   // 0 = the latest
  SortOrder sort_order = SortOrder::None;
  SortTarget sort_target = SortTarget::Key;
  bool serializable = false;  // served by the member locally, may be stale
  bool keys_only = false;
  bool count_only = false;
  int64_t min_mod_revision = 0;  // 0 = no bound, same for the three below
  int64_t max_mod_revision = 0;
  int64_t min_create_revision = 0;
  int64_t max_create_revision = 0;
};

struct GetResponse {
  ResponseHeader header;
  std::vector<KeyValue> kvs;
  bool more = false;  // the limit cut the result
  int64_t count = 0;  // keys in the range, whatever the limit
};

struct PutResponse {
  ResponseHeader header;
  std::optional<KeyValue> prev_kv;  // with prev_kv requested and a key present
};

struct DeleteResponse {
  ResponseHeader header;
  int64_t deleted = 0;
  std::vector<KeyValue> prev_kvs;  // with prev_kv requested
};

// One operation of a transaction.
struct Op {
  enum class Type { Get, Put, Delete };
  Type type = Type::Get;
  std::string key;
  std::string value;     // Put
  int64_t lease = 0;     // Put
  bool prev_kv = false;  // Put, Delete
  RangeOptions range;    // Get; range.range_end also bounds Delete

  static Op Get(std::string key, RangeOptions options = {});
  static Op Put(std::string key, std::string value, int64_t lease = 0);
  static Op Delete(std::string key, std::string range_end = "");
};

// A condition of a transaction: target(key) <op> value.
struct Compare {
  enum class Result { Equal = 0, Greater = 1, Less = 2, NotEqual = 3 };
  enum class Target { Version = 0, Create = 1, Mod = 2, Value = 3, Lease = 4 };
  Result result = Result::Equal;
  Target target = Target::Version;
  std::string key;
  std::string range_end;  // compares every key of the range when set
  int64_t number = 0;     // Version, Create, Mod, Lease
  std::string value;      // Value

  static Compare Version(std::string key, Result r, int64_t v);
  static Compare CreateRevision(std::string key, Result r, int64_t rev);
  static Compare ModRevision(std::string key, Result r, int64_t rev);
  static Compare Value(std::string key, Result r, std::string v);
  static Compare LeaseID(std::string key, Result r, int64_t lease);
};

// Builder: Txn().If({...}).Then({...}).Else({...}), run with Client::Commit.
struct Txn {
  std::vector<Compare> compares;
  std::vector<Op> success;
  std::vector<Op> failure;

  Txn& If(std::vector<Compare> c);
  Txn& Then(std::vector<Op> ops);
  Txn& Else(std::vector<Op> ops);
  // True when any operation changes data (such a transaction is not repeated
  // on another endpoint once it may have been delivered).
  bool Writes() const;
};

using OpResponse = std::variant<GetResponse, PutResponse, DeleteResponse>;

struct TxnResponse {
  ResponseHeader header;
  bool succeeded = false;
  std::vector<OpResponse> responses;  // one per operation of the branch taken
};

struct LeaseGrantResponse {
  ResponseHeader header;
  int64_t id = 0;
  int64_t ttl = 0;  // seconds
};

struct LeaseKeepAliveResponse {
  ResponseHeader header;
  int64_t id = 0;
  int64_t ttl = 0;  // seconds the lease lives from now on
};

struct LeaseTimeToLiveResponse {
  ResponseHeader header;
  int64_t id = 0;
  int64_t ttl = 0;  // remaining seconds; -1 when the lease is gone
  int64_t granted_ttl = 0;
  std::vector<std::string> keys;  // with keys requested
};

struct Event {
  enum class Type { Put = 0, Delete = 1 };
  Type type = Type::Put;
  KeyValue kv;
  std::optional<KeyValue> prev_kv;  // with prev_kv requested
};

// "PUT" / "DELETE", as etcd names them.
std::string EventTypeName(Event::Type type);

struct WatchOptions {
  std::string range_end;       // "" = the single key; PrefixEnd(key) = the prefix
  bool prefix = false;         // shorthand for range_end = PrefixEnd(key)
  int64_t start_revision = 0;  // 0 = from the next change on
  bool progress_notify = false;
  bool prev_kv = false;
  // Also deliver the response that confirms the watch was created, so a
  // caller can tell that later changes will be seen.
  bool created_notify = false;
};

struct WatchResponse {
  ResponseHeader header;
  std::vector<Event> events;
  int64_t compact_revision = 0;  // set when start_revision was compacted
  bool created = false;
  bool canceled = false;
  std::string cancel_reason;
  // Set by the client, with canceled, when a resumed watch found another
  // store than the one it watched before; cancel_reason says how it differs.
  bool store_changed = false;

  // A progress notification: the server confirms the watch is current up to
  // header.revision.
  bool IsProgressNotify() const;
  // Why a canceled watch ended ("mvcc: required revision has been compacted",
  // the cancel reason, or the stream's error), null otherwise.
  base::Error Err() const;
  // A canceled watch that cannot go on from where it was: it resumed on
  // another store, or its start revision was compacted or lies beyond the
  // store's current one. Changes may have been missed.
  bool LostHistory() const;
};

struct Member {
  uint64_t id = 0;
  std::string name;
  std::vector<std::string> peer_urls;
  std::vector<std::string> client_urls;
  bool is_learner = false;
};

class Client {
 public:
  // Opens the channels and waits up to dial_timeout (bounded by ctx) until one
  // endpoint connects. No endpoints or none reachable is an error.
  static base::Result<std::shared_ptr<Client>> Connect(const base::Context& ctx, ClientConfig cfg);

  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends keep-alives, watches and the endpoint sync, then drops the channels.
  // Calls afterwards fail with ErrClientClosed. Idempotent.
  base::Error Close();

  // The endpoint list in use (refreshed by Sync).
  std::vector<std::string> Endpoints() const;
  // Replaces the endpoint list by the client URLs of the cluster's members.
  base::Error Sync(const base::Context& ctx);

  // KV. Get of an absent key gives an empty kvs, not an error.
  base::Result<GetResponse> Get(const base::Context& ctx, const std::string& key, const RangeOptions& options = {});
  // Every key beginning with prefix, ascending by key; limit 0 = all.
  base::Result<GetResponse> GetPrefix(const base::Context& ctx, const std::string& prefix, int64_t limit = 0);
  // Keys from `from` (included) to `to` (excluded).
  base::Result<GetResponse> GetRange(const base::Context& ctx, const std::string& from, const std::string& to,
                                     RangeOptions options = {});
  // A range read handed over straight from the response's bytes: the request
  // and retries of Get, then `each` gets every key and value (views valid
  // during the call; the value is empty with keys_only) in the order of the
  // response. For large or frequent reads: Get builds a KeyValue per key,
  // which costs more than the keys and values. The store revision the range
  // was read at.
  base::Result<int64_t> Scan(const base::Context& ctx, const std::string& key, const RangeOptions& options,
                             const std::function<void(std::string_view key, std::string_view value)>& each);
  base::Result<PutResponse> Put(const base::Context& ctx, const std::string& key, const std::string& value,
                                int64_t lease = 0, bool prev_kv = false);
  base::Result<DeleteResponse> Delete(const base::Context& ctx, const std::string& key, bool prev_kv = false);
  base::Result<DeleteResponse> DeletePrefix(const base::Context& ctx, const std::string& prefix);
  base::Result<DeleteResponse> DeleteRange(const base::Context& ctx, const std::string& from, const std::string& to);
  base::Result<TxnResponse> Commit(const base::Context& ctx, const Txn& txn);

  // Leases.
  base::Result<LeaseGrantResponse> LeaseGrant(const base::Context& ctx, int64_t ttl_seconds);
  base::Error LeaseRevoke(const base::Context& ctx, int64_t lease);
  base::Result<LeaseTimeToLiveResponse> LeaseTimeToLive(const base::Context& ctx, int64_t lease, bool keys = false);
  // One renewal. A lease that is gone gives "etcdserver: requested lease not found".
  base::Result<LeaseKeepAliveResponse> KeepAliveOnce(const base::Context& ctx, int64_t lease);
  // Renews the lease every TTL/3 in a task of the client until ctx is done or
  // the client closes. Each renewal is offered on the returned channel
  // (dropped when the reader lags: the channel's end is what matters). The
  // channel closes when renewal stops: ctx done, client closed, the lease
  // found gone, or no renewal succeeded before the lease's TTL ran out.
  // Fails at once when the first renewal fails.
  base::Result<base::Chan<LeaseKeepAliveResponse>> KeepAlive(const base::Context& ctx, int64_t lease);

  // Watches key (or its range) in a task of the client. Responses arrive in
  // order on the returned channel, the task waiting while the reader lags.
  // A stream lost to an endpoint failure is reopened on another endpoint from
  // the revision after the last one delivered, so no event is lost or repeated;
  // when the store found there is not the one watched before, a canceled
  // response with store_changed ends the watch instead.
  // The channel closes after a canceled response (see WatchResponse::Err), or
  // when ctx is done or the client closes.
  base::Chan<WatchResponse> Watch(const base::Context& ctx, const std::string& key, const WatchOptions& options = {});

  // Cluster.
  base::Result<std::vector<Member>> MemberList(const base::Context& ctx);

  // Whether the endpoint in use is connected now; sends nothing.
  bool Connected() const;
  // Waits until some endpoint is connected (sends nothing); false when ctx
  // ends or the client closes first.
  bool AwaitConnected(const base::Context& ctx);

  class Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

struct SessionOptions {
  int64_t ttl_seconds = 60;  // etcd's default session TTL
  int64_t lease = 0;         // reuse this lease instead of granting one
};

// A lease kept alive for as long as the context given to New lives (and the
// session is not closed): the owner of every key a Mutex writes.
class Session {
 public:
  static base::Result<std::shared_ptr<Session>> New(const base::Context& ctx, std::shared_ptr<Client> client,
                                                    SessionOptions options = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  int64_t Lease() const { return lease_; }
  int64_t TTL() const { return ttl_; }
  const std::shared_ptr<Client>& GetClient() const { return client_; }
  // Done once the keep-alive has stopped (ctx done, lease lost, closed).
  const base::Context& Done() const { return done_; }

  // Stops the keep-alive and leaves the lease to expire by itself; Done
  // afterwards. Callers may race here (one that found the lease gone).
  void Orphan();
  // Stops the keep-alive and revokes the lease (deleting its keys) under ctx.
  base::Error Close(const base::Context& ctx);

 private:
  Session(std::shared_ptr<Client> client, int64_t lease, int64_t ttl);
  void Watch(const base::Chan<LeaseKeepAliveResponse>& renewals);

  std::shared_ptr<Client> client_;
  int64_t lease_;
  int64_t ttl_;
  base::Context keep_ctx_;
  base::CancelFunc stop_keepalive_;
  base::Context done_;
  base::CancelFunc mark_done_;
  std::mutex orphan_mu_;  // one joins the watcher at a time
  std::jthread watcher_;
};

// etcd's distributed mutex: every contender puts prefix + "/" + its lease in
// lower-case hex, attached to the lease; the key with the lowest create
// revision under the prefix holds the lock. `etcdctl lock NAME` uses the
// same form with prefix NAME. Sessions that share a lease share the key: a
// lease's owner must let one Mutex at a time use a prefix.
class Mutex {
 public:
  Mutex(std::shared_ptr<Session> session, std::string prefix);

  // Waits until the lock is held or ctx is done. A contender that fails or
  // gives up deletes its own key, under a short deadline of its own as ctx
  // may be done; Key() stays set when even that failed (the key may remain).
  // A compaction of the revision a wait started from is no error: the wait
  // reads the keys again.
  base::Error Lock(const base::Context& ctx);
  // Lock, with `reads` also run in the transaction that puts our key. Their
  // answers come back when that transaction found the lock free, so that they
  // were read under the lock; after a wait there are none (read again).
  base::Result<std::optional<std::vector<OpResponse>>> LockAndRead(const base::Context& ctx,
                                                                   const std::vector<Op>& reads);
  // Takes the lock only when it is free; ErrLocked otherwise.
  base::Error TryLock(const base::Context& ctx);
  // Deletes our key; Key() stays set when that failed, and when it found no
  // key after an acquire that got no answer: the server may still write the
  // key after this delete, so it is not known to be gone.
  base::Error Unlock(const base::Context& ctx);
  // Unlock under a short deadline of its own (kAbandonTimeout), for a
  // contender that gives up or whose context may be done.
  base::Error Abandon();
  static constexpr base::Duration kAbandonTimeout = std::chrono::seconds(2);

  // Our key ("" before Lock and once deleted), and the create revision it
  // holds the lock with.
  const std::string& Key() const { return my_key_; }
  int64_t Revision() const { return my_rev_; }
  const std::shared_ptr<Session>& GetSession() const { return session_; }

 private:
  base::Result<TxnResponse> TryAcquire(const base::Context& ctx, const std::vector<Op>& reads);
  base::Error WaitDeletes(const base::Context& ctx, std::optional<std::string> older, int64_t read_at);
  base::Error WaitDelete(const base::Context& ctx, const std::string& key, int64_t from);

  std::shared_ptr<Session> session_;
  std::string prefix_;  // with the trailing "/"
  std::string my_key_;
  int64_t my_rev_ = -1;
  bool unanswered_ = false;  // the last acquire transaction got no answer
};

}  // namespace etcd
