// Clients and their identificator index: the client record plus one index key
// per identificator, written and removed in one transaction.
#include <chrono>

#include "clog/clog.h"
#include "etcdstore/etcdstore.h"
#include "etcdstore/primitives.h"

namespace etcdstore {

namespace {

// Index values hold the owner's ID as decimal text: client 42 is stored as "42", which GetClient
// and GetClientIdentificators read back with model::StringToClientID.
std::string decimal(model::ClientID id) { return std::to_string(id); }

// The index key of an identificator, or "" for a type outside the four known.
std::string identificatorKey(const model::ClientIdentificator& identificator) {
  // An empty prefix marks an unknown type. UpdateClient and RemoveClient skip such an entry, while
  // the lookups by identificator answer ErrInvalidData.
  std::string_view prefix = storage::ClientIdentificatorPrefix(identificator.Type);
  if (prefix.empty()) return "";
  return std::string(prefix) + identificator.ID;
}

}  // namespace

base::Error Backend::UpdateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                                  const std::vector<storage::Option>& options) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.UpdateClient").WithField("client", decimal(client->ID));
  auto con = connect(ctx);
  if (!con) return con.error();
  auto ttl = storage::GetOptions(options).TTL;
  if (client->ID == 0) return storage::ErrInvalidClientID;
  auto json = encode(*client);
  if (!json) return json.error();

  // Twice the request timeout, 10s with the default of 5s: this one budget covers a lease grant
  // for each key as well as the commit.
  auto [txn_ctx, cancel] = base::WithTimeout(ctx, 2 * config_.RequestTimeout);
  std::vector<etcd::Op> ops;
  // The record and each index key get a lease of their own. With a zero ttl, or when the grant
  // fails, the lease is 0 and the key is written without expiry.
  ops.push_back(etcd::Op::Put(storage::ClientKey(client->ID), *json, getLease(txn_ctx, **con, ttl)));
  for (const auto& identificator : client->Identificators) {
    // An empty ID would make the bare type prefix the key, one that clients without an ID would
    // all share.
    if (identificator.ID.empty()) {
      log.Warningf("empty id with identificator type [%s]", identificator.Type);
      continue;
    }
    std::string key = identificatorKey(identificator);
    if (key.empty()) continue;  // an unknown type has no index
    ops.push_back(etcd::Op::Put(key, decimal(client->ID), getLease(txn_ctx, **con, ttl)));
  }
  // There is no If part, so the puts are unconditional and the last writer wins. Committing them
  // together means no index key is stored for a record that failed to be written.
  auto resp = (*con)->Commit(txn_ctx, etcd::Txn().Then(std::move(ops)));
  cancel();
  return resp ? nullptr : resp.error();
}

// Nothing checks whether the ID is already taken: an existing client is overwritten. The caller
// must have set the ID, because UpdateClient rejects 0.
base::Result<model::ClientID> Backend::CreateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                                                    const std::vector<storage::Option>& options) {
  if (auto err = UpdateClient(ctx, client, options)) return base::Fail(err);
  return client->ID;
}

base::Result<std::shared_ptr<model::Client>> Backend::GetClientByID(const base::Context& ctx, model::ClientID id) {
  auto client = std::make_shared<model::Client>();
  if (auto err = get(ctx, storage::ClientKey(id), *client)) return base::Fail(err);
  return client;
}

// Two separate reads, first the index key for the owner's ID and then the record. A client removed
// between them shows up as the error of the second read.
base::Result<std::shared_ptr<model::Client>> Backend::GetClient(const base::Context& ctx,
                                                                const model::ClientIdentificator& identificator) {
  std::string key = identificatorKey(identificator);
  if (key.empty()) return base::Fail(storage::ErrInvalidData);
  auto value = Get(ctx, key);
  if (!value) return base::Fail(value.error());
  auto id = model::StringToClientID(*value);
  if (!id) return base::Fail(id.error());
  return GetClientByID(ctx, *id);
}

base::Result<std::vector<std::shared_ptr<model::Client>>> Backend::GetClients(const base::Context& ctx) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.GetClients");
  auto kvs = readPrefix(ctx, std::string(storage::ClientsListPrefix));
  if (!kvs) return base::Fail(kvs.error());
  // ErrDataNotFound means that no key exists under the prefix. If keys exist but none of them
  // decodes, the result is an empty list without an error.
  if (kvs->empty()) return base::Fail(storage::ErrDataNotFound);
  std::vector<std::shared_ptr<model::Client>> clients;
  for (const auto& kv : *kvs) {
    auto client = json::UnmarshalShared<model::Client>(kv.value);
    if (!client) {
      log.Errorf("unmarshal client [%s] data error: %s", kv.key, client.error());
      continue;
    }
    clients.push_back(*client);
  }
  return clients;
}

base::Result<std::map<std::string, model::ClientID>> Backend::GetClientIdentificators(
    const base::Context& ctx, model::ClientIdentificatorType type) {
  std::string_view prefix = storage::ClientIdentificatorPrefix(type);
  if (prefix.empty()) return base::Fail(storage::ErrInvalidData);
  auto kvs = readPrefix(ctx, std::string(prefix));
  if (!kvs) return base::Fail(kvs.error());
  std::map<std::string, model::ClientID> owners;
  for (const auto& kv : *kvs) {
    auto id = model::StringToClientID(kv.value);
    // Unlike GetClients, one unreadable value fails the whole call. Having no keys at all is no
    // error and gives an empty map.
    if (!id) return base::Fail(id.error());
    owners[kv.key.substr(prefix.size())] = *id;
  }
  return owners;
}

base::Error Backend::RemoveClient(const base::Context& ctx, model::ClientID id) {
  auto con = connect(ctx);
  if (!con) return con.error();
  auto req = request(ctx);
  // The record must be read first, since only it names the card and the index keys to delete. If
  // it can't be read, nothing is deleted.
  auto client = GetClientByID(req.ctx(), id);
  if (!client) return client.error();

  std::vector<etcd::Op> ops;
  ops.push_back(etcd::Op::Delete(storage::CardKey((*client)->Card)));
  for (const auto& identificator : (*client)->Identificators) {
    std::string key = identificatorKey(identificator);
    if (!key.empty()) ops.push_back(etcd::Op::Delete(key));
  }
  ops.push_back(etcd::Op::Delete(storage::ClientKey(id)));
  auto resp = (*con)->Commit(req.ctx(), etcd::Txn().Then(std::move(ops)));
  return resp ? nullptr : resp.error();
}

// Only the index key goes. The client record still lists the identificator, so a later
// UpdateClient with that record writes the key again.
base::Error Backend::RemoveClientIdentificator(const base::Context& ctx,
                                               const model::ClientIdentificator& identificator) {
  std::string key = identificatorKey(identificator);
  if (key.empty()) return storage::ErrInvalidData;
  auto con = connect(ctx);
  if (!con) return con.error();
  auto resp = (*con)->Delete(ctx, key);
  return resp ? nullptr : resp.error();
}

}  // namespace etcdstore
