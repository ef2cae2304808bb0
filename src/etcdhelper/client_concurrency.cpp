// Session and Mutex: etcd's concurrency recipe, key for key as etcdctl does it.
#include <cstdio>

#include "etcdhelper/client.h"

namespace etcdhelper {

namespace {

std::string Hex(int64_t lease) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(lease));
  return buf;
}

// The key under prefix with the lowest (first) or highest (last) create revision.
RangeOptions ByCreate(const std::string& prefix, SortOrder order) {
  RangeOptions o;
  o.range_end = PrefixEnd(prefix);
  o.sort_target = SortTarget::Create;
  o.sort_order = order;
  o.limit = 1;
  return o;
}

}  // namespace

// ---- Session ----

Session::Session(std::shared_ptr<Client> client, int64_t lease, int64_t ttl)
    : client_(std::move(client)), lease_(lease), ttl_(ttl) {
  std::tie(done_, mark_done_) = base::WithCancel(base::Background());
}

base::Result<std::shared_ptr<Session>> Session::New(const base::Context& ctx,
                                                     std::shared_ptr<Client> client,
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

void Session::Watch(base::Chan<LeaseKeepAliveResponse> renewals) {
  watcher_ = std::jthread([this, renewals] {
    while (renewals.Recv()) {
    }
    mark_done_();
  });
}

Session::~Session() { Orphan(); }

void Session::Orphan() {
  if (stop_keepalive_) stop_keepalive_();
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

base::Result<TxnResponse> Mutex::TryAcquire(const base::Context& ctx) {
  const auto& client = session_->GetClient();
  my_key_ = prefix_ + Hex(session_->Lease());
  // Put our key unless it is there already (a retried Lock); learn its create
  // revision and the holder's either way.
  Txn txn;
  txn.If({Compare::CreateRevision(my_key_, Compare::Result::Equal, 0)})
      .Then({Op::Put(my_key_, "", session_->Lease()), Op::Get(prefix_, ByCreate(prefix_, SortOrder::Ascend))})
      .Else({Op::Get(my_key_), Op::Get(prefix_, ByCreate(prefix_, SortOrder::Ascend))});
  auto resp = client->Commit(ctx, txn);
  if (!resp) return resp;
  my_rev_ = resp->header.revision;
  if (!resp->succeeded) {
    const auto& mine = std::get<GetResponse>(resp->responses[0]);
    if (mine.kvs.empty()) return base::Fail(ErrSessionExpired);
    my_rev_ = mine.kvs[0].create_revision;
  }
  return resp;
}

namespace {
bool Holds(const TxnResponse& resp, int64_t my_rev) {
  const auto& owner = std::get<GetResponse>(resp.responses[1]);
  return owner.kvs.empty() || owner.kvs[0].create_revision == my_rev;
}
}  // namespace

base::Error Mutex::Lock(const base::Context& ctx) {
  auto resp = TryAcquire(ctx);
  if (!resp) return resp.error();
  if (Holds(*resp, my_rev_)) return nullptr;
  base::Error err = WaitDeletes(ctx);
  if (!err) {
    // Our key must still be there: the session may have expired meanwhile.
    auto mine = session_->GetClient()->Get(ctx, my_key_);
    if (!mine) {
      err = mine.error();
    } else if (mine->kvs.empty()) {
      return ErrSessionExpired;
    } else {
      return nullptr;
    }
  }
  // Giving up: leave the queue so that we do not block those behind us.
  auto [cleanup, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(session_->TTL()));
  Unlock(cleanup);
  cancel();
  return err;
}

base::Error Mutex::TryLock(const base::Context& ctx) {
  auto resp = TryAcquire(ctx);
  if (!resp) return resp.error();
  if (Holds(*resp, my_rev_)) return nullptr;
  if (auto del = session_->GetClient()->Delete(ctx, my_key_); !del) return del.error();
  my_key_.clear();
  my_rev_ = -1;
  return ErrLocked;
}

base::Error Mutex::Unlock(const base::Context& ctx) {
  if (auto del = session_->GetClient()->Delete(ctx, my_key_); !del) return del.error();
  my_key_.clear();
  my_rev_ = -1;
  return nullptr;
}

// Waits until no key under the prefix is older than ours.
base::Error Mutex::WaitDeletes(const base::Context& ctx) {
  RangeOptions older = ByCreate(prefix_, SortOrder::Descend);
  older.max_create_revision = my_rev_ - 1;
  while (true) {
    auto resp = session_->GetClient()->Get(ctx, prefix_, older);
    if (!resp) return resp.error();
    if (resp->kvs.empty()) return nullptr;
    if (auto err = WaitDelete(ctx, resp->kvs[0].key, resp->header.revision)) return err;
  }
}

base::Error Mutex::WaitDelete(const base::Context& ctx, const std::string& key, int64_t rev) {
  auto [watch_ctx, cancel] = base::WithCancel(ctx);
  WatchOptions options;
  options.start_revision = rev;
  auto events = session_->GetClient()->Watch(watch_ctx, key, options);
  base::Error err;
  while (auto resp = events.Recv(watch_ctx)) {
    for (const auto& e : resp->events) {
      if (e.type == Event::Type::Delete) {
        cancel();
        return nullptr;
      }
    }
    if ((err = resp->Err())) break;
  }
  cancel();
  if (err) return err;
  if (ctx.IsDone()) return ctx.Err();
  return base::NewError("lost watcher waiting for delete");
}

}  // namespace etcdhelper
