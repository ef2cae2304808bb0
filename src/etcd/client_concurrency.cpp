// Session and Mutex: etcd's concurrency recipe, key for key as etcdctl does it.
#include <algorithm>
#include <cstdio>

#include "etcd/client.h"

namespace etcd {

namespace {

std::string Hex(int64_t lease) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(lease));
  return buf;
}

// The `limit` keys under prefix with the lowest (Ascend) or highest (Descend)
// create revisions.
RangeOptions ByCreate(const std::string& prefix, SortOrder order, int64_t limit = 1) {
  RangeOptions o;
  o.range_end = PrefixEnd(prefix);
  o.sort_target = SortTarget::Create;
  o.sort_order = order;
  o.limit = limit;
  return o;
}

// The acquire transaction's own operations, in both branches; the caller's
// reads follow them.
enum AcquireOp : size_t { kMine, kOwner, kNewest, kReads };

}  // namespace

// ---- Session ----

Session::Session(std::shared_ptr<Client> client, int64_t lease, int64_t ttl)
    : client_(std::move(client)), lease_(lease), ttl_(ttl) {
  std::tie(done_, mark_done_) = base::WithCancel(base::Background());
}

base::Result<std::shared_ptr<Session>> Session::New(const base::Context& ctx, std::shared_ptr<Client> client,
                                                    SessionOptions options) {
  int64_t ttl = options.ttl_seconds > 0 ? options.ttl_seconds : 60;
  int64_t lease = options.lease;
  if (lease == 0) {
    auto grant = client->LeaseGrant(ctx, ttl);
    if (!grant) return base::Fail(grant.error());
    lease = grant->id;
  }
  auto [keep_ctx, stop] = base::WithCancel(ctx);
  auto renewals = client->KeepAlive(keep_ctx, lease);
  if (!renewals) {
    stop();
    return base::Fail(renewals.error());
  }
  auto session = std::shared_ptr<Session>(new Session(std::move(client), lease, ttl));
  session->keep_ctx_ = keep_ctx;
  session->stop_keepalive_ = stop;
  session->Watch(*renewals);
  return session;
}

void Session::Watch(const base::Chan<LeaseKeepAliveResponse>& renewals) {
  watcher_ = std::jthread([this, renewals] {
    while (renewals.Recv()) {
    }
    mark_done_();
  });
}

Session::~Session() { Orphan(); }

void Session::Orphan() {
  if (stop_keepalive_) stop_keepalive_();
  std::lock_guard lock(orphan_mu_);
  if (watcher_.joinable()) watcher_.join();
}

base::Error Session::Close(const base::Context& ctx) {
  Orphan();
  // Revoked even when the session's context has ended: the lease should not
  // outlive us by a whole TTL.
  return client_->LeaseRevoke(ctx, lease_);
}

// ---- Mutex ----

Mutex::Mutex(std::shared_ptr<Session> session, std::string prefix)
    : session_(std::move(session)), prefix_(std::move(prefix) + "/") {}

base::Result<TxnResponse> Mutex::TryAcquire(const base::Context& ctx, const std::vector<Op>& reads) {
  const auto& client = session_->GetClient();
  my_key_ = prefix_ + Hex(session_->Lease());
  // Put our key unless it is there already (a retried Lock, or a key of our
  // lease left behind); learn its create revision and the holder's either
  // way. A new key is the newest: the one before it is the one to wait for.
  std::vector<Op> put{Op::Put(my_key_, "", session_->Lease())};
  std::vector<Op> found{Op::Get(my_key_)};
  for (auto* ops : {&put, &found}) {
    ops->push_back(Op::Get(prefix_, ByCreate(prefix_, SortOrder::Ascend)));
    ops->push_back(Op::Get(prefix_, ByCreate(prefix_, SortOrder::Descend, 2)));
    ops->insert(ops->end(), reads.begin(), reads.end());
  }
  Txn txn;
  txn.If({Compare::CreateRevision(my_key_, Compare::Result::Equal, 0)}).Then(put).Else(found);
  auto resp = client->Commit(ctx, txn);
  unanswered_ = !resp;
  if (!resp) return resp;
  my_rev_ = resp->header.revision;
  if (!resp->succeeded) {
    const auto& mine = std::get<GetResponse>(resp->responses[kMine]);
    if (mine.kvs.empty()) return base::Fail(ErrSessionExpired);
    my_rev_ = mine.kvs[0].create_revision;
  }
  return resp;
}

namespace {

bool Holds(const TxnResponse& resp, int64_t my_rev) {
  const auto& owner = std::get<GetResponse>(resp.responses[kOwner]);
  return owner.kvs.empty() || owner.kvs[0].create_revision == my_rev;
}

// The key just older than ours when the acquire transaction put ours.
std::optional<std::string> Predecessor(const TxnResponse& resp) {
  const auto& newest = std::get<GetResponse>(resp.responses[kNewest]);
  if (!resp.succeeded || newest.kvs.size() < 2) return std::nullopt;
  return newest.kvs[1].key;
}

}  // namespace

base::Error Mutex::Lock(const base::Context& ctx) {
  auto read = LockAndRead(ctx, {});
  return read ? nullptr : read.error();
}

base::Result<std::optional<std::vector<OpResponse>>> Mutex::LockAndRead(const base::Context& ctx,
                                                                        const std::vector<Op>& reads) {
  auto resp = TryAcquire(ctx, reads);
  if (!resp) {
    // The server may still write our key after we stopped waiting for it.
    Abandon();
    return base::Fail(resp.error());
  }
  if (Holds(*resp, my_rev_)) {
    return std::vector<OpResponse>(resp->responses.begin() + kReads, resp->responses.end());
  }
  base::Error err = WaitDeletes(ctx, Predecessor(*resp), resp->header.revision);
  if (!err) {
    // Our key must still be there: the session may have expired meanwhile.
    auto mine = session_->GetClient()->Get(ctx, my_key_);
    if (mine && !mine->kvs.empty()) return std::optional<std::vector<OpResponse>>();
    err = mine ? ErrSessionExpired : mine.error();
  }
  Abandon();
  return base::Fail(err);
}

base::Error Mutex::TryLock(const base::Context& ctx) {
  auto resp = TryAcquire(ctx, {});
  if (!resp) {
    Abandon();
    return resp.error();
  }
  if (Holds(*resp, my_rev_)) return nullptr;
  if (auto err = Unlock(ctx)) return err;
  return ErrLocked;
}

base::Error Mutex::Unlock(const base::Context& ctx) {
  auto del = session_->GetClient()->Delete(ctx, my_key_);
  if (!del) return del.error();
  if (del->deleted == 0 && unanswered_) return nullptr;
  my_key_.clear();
  my_rev_ = -1;
  return nullptr;
}

// Leaves the queue so that those behind us are not blocked.
base::Error Mutex::Abandon() {
  auto [cleanup, cancel] = base::WithTimeout(base::Background(), kAbandonTimeout);
  base::Error err = Unlock(cleanup);
  cancel();
  return err;
}

// Waits until no key under the prefix is older than ours, starting from
// `older` as read at revision read_at, or from a read of its own.
base::Error Mutex::WaitDeletes(const base::Context& ctx, std::optional<std::string> older, int64_t read_at) {
  RangeOptions before = ByCreate(prefix_, SortOrder::Descend);
  before.max_create_revision = my_rev_ - 1;
  while (true) {
    if (!older) {
      auto resp = session_->GetClient()->Get(ctx, prefix_, before);
      if (!resp) return resp.error();
      if (resp->kvs.empty()) return nullptr;
      older = resp->kvs[0].key;
      read_at = resp->header.revision;
    }
    // From the revision after the read: the deletion cannot be older.
    if (auto err = WaitDelete(ctx, *older, read_at + 1)) return err;
    older.reset();
  }
}

// Returns once key is deleted, or once its watch finds the history it needs
// compacted: either way the caller reads the keys again.
base::Error Mutex::WaitDelete(const base::Context& ctx, const std::string& key, int64_t from) {
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  WatchOptions options;
  options.start_revision = from;
  auto events = session_->GetClient()->Watch(watch_ctx, key, options);
  base::Error err;
  bool over = false;
  while (!over) {
    auto resp = events.Recv(watch_ctx);
    if (!resp) break;
    over = resp->compact_revision != 0 ||
           std::ranges::any_of(resp->events, [](const Event& e) { return e.type == Event::Type::Delete; });
    if (over) break;
    err = resp->Err();
    if (err) break;
  }
  cancel();
  if (over) return nullptr;
  if (err) return err;
  if (ctx.IsDone()) return ctx.Err();
  return base::NewError("lost watcher waiting for delete");
}

}  // namespace etcd
