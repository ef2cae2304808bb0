// Clients and their identificator index: the client record plus one index key
// per identificator, written and removed in one transaction.
#include "clog/clog.h"
#include "redisstore/primitives.h"
#include "redisstore/record_keys.h"

namespace redisstore {

// Builds the whole list of SET commands first and sends it through exec() at the end, so an error
// found while building leaves Redis unchanged. The ttl comes from the options and goes to the
// record and to its index keys alike, which makes them expire together; zero stores them without
// expiry.
base::Error Backend::UpdateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                                  const std::vector<storage::Option>& options) {
  const std::string id = std::to_string(client->ID);
  auto log = clog::Entry(ctx).WithField("func", "redishelper.UpdateClient").WithField("client", id);
  if (auto err = connect(ctx)) return err;
  const auto ttl = storage::GetOptions(options).TTL;
  if (client->ID == 0) return storage::ErrInvalidClientID;
  auto json = json::Marshal(*client);
  if (!json) return json.error();

  std::vector<Command> writes{setCommand(clientKey(client->ID), *json, ttl)};
  for (const auto& identificator : client->Identificators) {
    if (identificator.ID.empty()) {
      // An identificator without an ID cannot be looked up, so it gets no index key; the client
      // itself is still saved, with the entry left in its JSON.
      log.Warningf("empty id with identificator type [%s]", identificator.Type);
      continue;
    }
    std::string key = identificatorKey(identificator);
    if (key.empty()) continue;  // an unknown type has no index
    writes.push_back(setCommand(key, id, ttl));
  }
  auto replies = exec(ctx, writes);
  if (!replies) {
    log.Errorf("execute transaction pipe error: %s", replies.error());
    return replies.error();
  }
  return nullptr;
}

// Creating is the same write as updating: no check is made for a stored client with this ID, which
// would be replaced. The ID must be set by the caller, as 0 is refused, and it comes back
// unchanged.
base::Result<model::ClientID> Backend::CreateClient(const base::Context& ctx, std::shared_ptr<model::Client> client,
                                                    const std::vector<storage::Option>& options) {
  if (auto err = UpdateClient(ctx, client, options)) return base::Fail(err);
  return client->ID;
}

base::Result<std::shared_ptr<model::Client>> Backend::GetClientByID(const base::Context& ctx, model::ClientID id) {
  auto client = std::make_shared<model::Client>();
  if (auto err = getEncoded(ctx, clientKey(id), *client)) return base::Fail(err);
  return client;
}

// Takes two reads: the index key gives the client ID as text, for example "42", and GetClientByID
// then loads the record of client 42. They are not one transaction, so a client removed between
// them ends in the error of the second read.
base::Result<std::shared_ptr<model::Client>> Backend::GetClient(const base::Context& ctx,
                                                                const model::ClientIdentificator& identificator) {
  std::string key = identificatorKey(identificator);
  if (key.empty()) return base::Fail(storage::ErrInvalidData);
  auto value = get(ctx, key);
  if (!value) return base::Fail(value.error());
  auto id = model::StringToClientID(*value);
  if (!id) return base::Fail(id.error());
  return GetClientByID(ctx, *id);
}

base::Result<std::vector<std::shared_ptr<model::Client>>> Backend::GetClients(const base::Context& ctx) {
  auto stored = readPrefix(ctx, RedisKey(storage::ClientsListPrefix));
  if (!stored) return base::Fail(stored.error());
  std::vector<std::shared_ptr<model::Client>> clients;
  for (const Stored& record : *stored) {
    // Unlike the other lists, one bad client fails the whole read.
    auto client = json::UnmarshalShared<model::Client>(record.value);
    if (!client) return base::Fail(client.error());
    clients.push_back(*client);
  }
  return clients;
}

base::Result<std::map<std::string, model::ClientID>> Backend::GetClientIdentificators(
    const base::Context& ctx, model::ClientIdentificatorType type) {
  std::string_view logical = storage::ClientIdentificatorPrefix(type);
  if (logical.empty()) return base::Fail(storage::ErrInvalidData);
  // keys() returns the names without this prefix and without a ":" directly after it, so prefix +
  // name gives the stored key back only when the prefix itself ends in ":".
  const std::string prefix = RedisKey(logical);
  auto names = keys(ctx, prefix);
  if (!names) return base::Fail(names.error());
  std::map<std::string, model::ClientID> owners;
  for (const auto& name : *names) {
    // A key gone since the listing fails the read too.
    auto value = get(ctx, prefix + name);
    if (!value) return base::Fail(value.error());
    auto id = model::StringToClientID(*value);
    if (!id) return base::Fail(id.error());
    owners[name] = *id;
  }
  return owners;
}

// The record is read first because only it tells which index keys and which card belong to the
// client. If it is missing or cannot be decoded, the call returns that error and deletes nothing.
base::Error Backend::RemoveClient(const base::Context& ctx, model::ClientID id) {
  auto client = GetClientByID(ctx, id);
  if (!client) return client.error();
  std::vector<Command> deletes{{"DEL", cardKey((*client)->Card)}};
  for (const auto& identificator : (*client)->Identificators) {
    std::string key = identificatorKey(identificator);
    if (!key.empty()) deletes.push_back({"DEL", key});
  }
  deletes.push_back({"DEL", clientKey(id)});
  auto replies = exec(ctx, deletes);
  return replies ? nullptr : replies.error();
}

// Removes the index key alone. The client record still lists the identificator, so saving that
// record again with UpdateClient brings the key back.
base::Error Backend::RemoveClientIdentificator(const base::Context& ctx,
                                               const model::ClientIdentificator& identificator) {
  std::string key = identificatorKey(identificator);
  if (key.empty()) return storage::ErrInvalidData;
  return del(ctx, key);
}

}  // namespace redisstore
