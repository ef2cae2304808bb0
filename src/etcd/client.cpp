/*
 * Implements an etcd v3 client over gRPC. Unary calls build a protobuf request, pass it to
 * Impl::Run with a retry class saying whether a repeat is harmless, and convert the answer into
 * the client's own structs. KeepAlive and Watch instead spawn background tasks that feed a channel
 * and close it when they end. A watch survives broken streams: it remembers the next revision and
 * what it saw of the store, and checks with Verdict that a resumed stream still reads the same
 * store. Connect must succeed before anything else can be called, and Close ends the client.
 */
#include "etcd/client.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <limits>
#include <map>

#include "base/text.h"
#include "etcd/client_impl.h"

namespace etcd {

namespace pb = etcdserverpb;

namespace {

// Renewal retries while the lease still lives.
constexpr auto kRenewRetryPause = std::chrono::milliseconds(500);
// Shortest pause between renewals (a TTL of 1 s would otherwise spin).
constexpr auto kMinRenewPeriod = std::chrono::milliseconds(300);
// Pause before a watch is reopened after its stream broke.
constexpr auto kWatchReopenPause = std::chrono::milliseconds(100);
// Deadline of the periodic endpoint refresh.
constexpr auto kSyncTimeout = std::chrono::seconds(5);

ResponseHeader FromProto(const pb::ResponseHeader& h) {
  return {h.cluster_id(), h.member_id(), h.revision(), h.raft_term()};
}

KeyValue FromProto(const mvccpb::KeyValue& kv) {
  return {kv.key(), kv.value(), kv.create_revision(), kv.mod_revision(), kv.version(), kv.lease()};
}

std::vector<KeyValue> FromProto(const google::protobuf::RepeatedPtrField<mvccpb::KeyValue>& kvs) {
  std::vector<KeyValue> out;
  out.reserve(kvs.size());
  for (const auto& kv : kvs) out.push_back(FromProto(kv));
  return out;
}

GetResponse FromProto(const pb::RangeResponse& r) {
  return {FromProto(r.header()), FromProto(r.kvs()), r.more(), r.count()};
}

// As FromProto, for a response that is dropped afterwards: its keys and values
// are moved out rather than copied (a large read would otherwise allocate and
// copy every key and value a second time).
KeyValue TakeProto(mvccpb::KeyValue& kv) {
  KeyValue out;
  out.key = std::move(*kv.mutable_key());
  // An absent value (keys only) is left alone: mutable_value would allocate.
  if (!kv.value().empty()) out.value = std::move(*kv.mutable_value());
  out.create_revision = kv.create_revision();
  out.mod_revision = kv.mod_revision();
  out.version = kv.version();
  out.lease = kv.lease();
  return out;
}

GetResponse TakeProto(pb::RangeResponse& r) {
  GetResponse out{FromProto(r.header()), {}, r.more(), r.count()};
  out.kvs.reserve(static_cast<size_t>(r.kvs_size()));
  for (auto& kv : *r.mutable_kvs()) out.kvs.push_back(TakeProto(kv));
  return out;
}

// prev_kv stays nullopt unless the server sent one, so "not returned" differs from a pair with
// empty fields.
PutResponse FromProto(const pb::PutResponse& r) {
  PutResponse out{FromProto(r.header()), std::nullopt};
  if (r.has_prev_kv()) out.prev_kv = FromProto(r.prev_kv());
  return out;
}

DeleteResponse FromProto(const pb::DeleteRangeResponse& r) {
  return {FromProto(r.header()), r.deleted(), FromProto(r.prev_kvs())};
}

// ToProto sends only range, put and delete operations, so the default branch is the range answer.
OpResponse FromProto(const pb::ResponseOp& r) {
  switch (r.response_case()) {
    case pb::ResponseOp::kResponsePut: return FromProto(r.response_put());
    case pb::ResponseOp::kResponseDeleteRange: return FromProto(r.response_delete_range());
    default: return FromProto(r.response_range());
  }
}

// For a deletion, etcd fills kv with the key and the revision of the deletion; the old value can
// come only through prev_kv.
Event FromProto(const mvccpb::Event& e) {
  Event out{e.type() == mvccpb::Event::DELETE ? Event::Type::Delete : Event::Type::Put, FromProto(e.kv()),
            std::nullopt};
  if (e.has_prev_kv()) out.prev_kv = FromProto(e.prev_kv());
  return out;
}

WatchResponse FromProto(const pb::WatchResponse& r) {
  WatchResponse out;
  out.header = FromProto(r.header());
  for (const auto& e : r.events()) out.events.push_back(FromProto(e));
  out.compact_revision = r.compact_revision();
  out.created = r.created();
  out.canceled = r.canceled();
  out.cancel_reason = r.cancel_reason();
  return out;
}

pb::RangeRequest ToProto(const std::string& key, const RangeOptions& o) {
  pb::RangeRequest r;
  r.set_key(key);
  r.set_range_end(o.range_end);
  r.set_limit(o.limit);
  r.set_revision(o.revision);
  // The casts need the enumerators of RangeOptions to have the same numbers as the protobuf ones;
  // renumbering either side changes the sort without a compile error.
  r.set_sort_order(static_cast<pb::RangeRequest::SortOrder>(o.sort_order));
  r.set_sort_target(static_cast<pb::RangeRequest::SortTarget>(o.sort_target));
  r.set_serializable(o.serializable);
  r.set_keys_only(o.keys_only);
  r.set_count_only(o.count_only);
  r.set_min_mod_revision(o.min_mod_revision);
  r.set_max_mod_revision(o.max_mod_revision);
  r.set_min_create_revision(o.min_create_revision);
  r.set_max_create_revision(o.max_create_revision);
  return r;
}

pb::PutRequest PutProto(const std::string& key, const std::string& value, int64_t lease, bool prev_kv) {
  pb::PutRequest r;
  r.set_key(key);
  r.set_value(value);
  r.set_lease(lease);
  r.set_prev_kv(prev_kv);
  return r;
}

pb::DeleteRangeRequest DeleteProto(const std::string& key, const std::string& range_end, bool prev_kv) {
  pb::DeleteRangeRequest r;
  r.set_key(key);
  r.set_range_end(range_end);
  r.set_prev_kv(prev_kv);
  return r;
}

// Only the fields belonging to op.type are read; others set on the Op are ignored. A deletion
// takes its end from op.range, which it shares with Get.
pb::RequestOp ToProto(const Op& op) {
  pb::RequestOp r;
  switch (op.type) {
    case Op::Type::Get: *r.mutable_request_range() = ToProto(op.key, op.range); break;
    case Op::Type::Put: *r.mutable_request_put() = PutProto(op.key, op.value, op.lease, op.prev_kv); break;
    case Op::Type::Delete:
      *r.mutable_request_delete_range() = DeleteProto(op.key, op.range.range_end, op.prev_kv);
      break;
  }
  return r;
}

pb::Compare ToProto(const Compare& c) {
  pb::Compare r;
  // As with the sort options, result and target are cast by number and must match the protobuf
  // enums.
  r.set_result(static_cast<pb::Compare::CompareResult>(c.result));
  r.set_target(static_cast<pb::Compare::CompareTarget>(c.target));
  r.set_key(c.key);
  r.set_range_end(c.range_end);
  // The operand is a protobuf oneof, so just the one fitting the target is set: c.value for Value,
  // c.number for the rest.
  switch (c.target) {
    case Compare::Target::Version: r.set_version(c.number); break;
    case Compare::Target::Create: r.set_create_revision(c.number); break;
    case Compare::Target::Mod: r.set_mod_revision(c.number); break;
    case Compare::Target::Value: r.set_value(c.value); break;
    case Compare::Target::Lease: r.set_lease(c.number); break;
  }
  return r;
}

// start_revision is a parameter of its own because a reopened watch resumes later than
// o.start_revision. With o.prefix set, o.range_end is ignored.
pb::WatchRequest WatchCreate(const std::string& key, const WatchOptions& o, int64_t start_revision) {
  pb::WatchRequest r;
  auto* c = r.mutable_create_request();
  c->set_key(key);
  c->set_range_end(o.prefix ? PrefixEnd(key) : o.range_end);
  c->set_start_revision(start_revision);
  c->set_progress_notify(o.progress_notify);
  c->set_prev_kv(o.prev_kv);
  return r;
}

// KV.Range answered as plain bytes (what the generated stub calls, with a
// ByteBuffer in place of the RangeResponse).
const grpc::internal::RpcMethod& RangeMethod() {
  static const grpc::internal::RpcMethod method("/etcdserverpb.KV/Range", grpc::internal::RpcMethod::NORMAL_RPC);
  return method;
}

using google::protobuf::internal::WireFormatLite;

// Reads a serialized RangeResponse, passing the key and value of each key-value
// to `each`. A key or value is a view into the response where it lies in one
// piece, else into a scratch copy. The header's revision, or nothing when the
// bytes are not a RangeResponse.
std::optional<int64_t> WalkRange(grpc::ByteBuffer& raw,
                                 const std::function<void(std::string_view, std::string_view)>& each) {
  constexpr auto kDelimited = WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
  // A tag is the field number times 8 plus the wire type, which is 2 for length-delimited fields:
  // field 2 has tag 2 * 8 + 2 = 18.
  const uint32_t header_tag = WireFormatLite::MakeTag(pb::RangeResponse::kHeaderFieldNumber, kDelimited);
  const uint32_t kvs_tag = WireFormatLite::MakeTag(pb::RangeResponse::kKvsFieldNumber, kDelimited);
  const uint32_t key_tag = WireFormatLite::MakeTag(mvccpb::KeyValue::kKeyFieldNumber, kDelimited);
  const uint32_t value_tag = WireFormatLite::MakeTag(mvccpb::KeyValue::kValueFieldNumber, kDelimited);
  grpc::ProtoBufferReader reader(&raw);
  google::protobuf::io::CodedInputStream in(&reader);
  in.SetTotalBytesLimit(std::numeric_limits<int>::max());
  // Two scratch strings, because a key and a value that both span buffer pieces must stay readable
  // together until each is called. The header may borrow key_copy since it is parsed at once.
  std::string key_copy, value_copy;
  // The bytes of a field whose tag was read, as a view (see above).
  auto bytes = [&in](std::string& copy, std::string_view& out) {
    int size;
    if (!in.ReadVarintSizeAsInt(&size)) return false;
    const void* data;
    int available;
    // The direct buffer covers only the current piece of the response. When the field goes on into
    // the next piece, ReadString joins the parts in copy, at the price of one copy.
    if (in.GetDirectBufferPointer(&data, &available) && available >= size) {
      out = std::string_view(static_cast<const char*>(data), static_cast<size_t>(size));
      return in.Skip(size);
    }
    if (!in.ReadString(&copy, size)) return false;
    out = copy;
    return true;
  };
  int64_t revision = 0;
  // ReadTag returns 0 both at the end and on malformed input; ConsumedEntireMessage after the loop
  // tells the two apart.
  while (uint32_t tag = in.ReadTag()) {
    if (tag == header_tag) {
      std::string_view header;
      pb::ResponseHeader parsed;
      if (!bytes(key_copy, header) || !parsed.ParseFromArray(header.data(), static_cast<int>(header.size()))) {
        return std::nullopt;
      }
      revision = parsed.revision();
      continue;
    }
    // The remaining fields, such as more and count, are skipped, as is any field a newer server
    // may add.
    if (tag != kvs_tag) {
      if (!WireFormatLite::SkipField(&in, tag)) return std::nullopt;
      continue;
    }
    int length;
    if (!in.ReadVarintSizeAsInt(&length)) return std::nullopt;
    // The limit makes the inner ReadTag stop at the end of this key-value instead of running into
    // the next one. It has to be popped before the outer loop reads on.
    auto limit = in.PushLimit(length);
    std::string_view key, value;
    while (uint32_t field = in.ReadTag()) {
      bool ok = field == key_tag     ? bytes(key_copy, key)
                : field == value_tag ? bytes(value_copy, value)
                                     : WireFormatLite::SkipField(&in, field);
      if (!ok) return std::nullopt;
    }
    if (!in.ConsumedEntireMessage()) return std::nullopt;
    in.PopLimit(limit);
    // Both views hold only during the call: the next key-value may overwrite the scratch copies. A
    // pair sent without a value passes an empty view. Pairs passed here are not taken back if a
    // later one turns out malformed.
    each(key, value);
  }
  if (!in.ConsumedEntireMessage()) return std::nullopt;
  return revision;
}

// What a watch has seen of the store it watches: a stream resumed elsewhere
// must find the same store, or the events in between are not the ones missed.
class WatchedStore {
 public:
  // Cluster and member are overwritten by the latest answer, while the revision only rises, so an
  // answer from a lagging member does not lower the mark that Behind compares with.
  void Note(const std::string& address, const ResponseHeader& h) {
    cluster_id_ = h.cluster_id;
    revision_ = std::max(revision_, h.revision);
    members_[address] = h.member_id;
  }

  // How the store that answered a resumed watch differs from the one watched
  // before in its cluster or in the member behind address; "" when it does
  // not. A lower revision alone may be a member that lags behind: see Behind.
  std::string Differs(const std::string& address, const ResponseHeader& h) const {
    if (h.cluster_id != cluster_id_) {
      return base::Format("cluster id %d is not %d seen before", h.cluster_id, cluster_id_);
    }
    // An address not seen before is no difference: the watch may have moved to another member of
    // the same cluster.
    auto member = members_.find(address);
    if (member != members_.end() && member->second != h.member_id) {
      return base::Format("member at %s is %d, not %d seen before", address, h.member_id, member->second);
    }
    return "";
  }

  bool Behind(int64_t revision) const { return revision < revision_; }
  std::string BehindText(int64_t revision) const {
    return base::Format("revision %d is below %d seen before", revision, revision_);
  }

 private:
  uint64_t cluster_id_ = 0;
  int64_t revision_ = 0;                     // the highest seen
  std::map<std::string, uint64_t> members_;  // endpoint -> the member seen behind it
};

// A watch refused for a start revision beyond the store's own, as newer
// servers refuse it.
bool FutureRevision(const WatchResponse& resp) {
  // The response carries no code for this case, so it is recognised by a part of its reason text.
  static constexpr std::string_view kFutureRevision = "required revision is a future revision";
  return resp.canceled && resp.cancel_reason.find(kFutureRevision) != std::string::npos;
}

// The response that ends a watch resumed on another store.
WatchResponse StoreChanged(const ResponseHeader& h, const std::string& why) {
  // canceled together with store_changed makes LostHistory true, and Err returns the reason given
  // here.
  WatchResponse resp;
  resp.header = h;
  resp.canceled = true;
  resp.store_changed = true;
  resp.cancel_reason = "etcdclient: watched store changed: " + why;
  return resp;
}

// "http://127.0.0.1:2379" -> "127.0.0.1:2379".
std::string HostPort(const std::string& url) {
  // Skips the three characters of "://"; an address without a scheme is returned as it is.
  auto scheme = url.find("://");
  return scheme == std::string::npos ? url : url.substr(scheme + 3);
}

// Deadline of the read that confirms a store's current revision.
constexpr auto kConfirmTimeout = std::chrono::seconds(5);

// What a resumed watch's answer says of the store behind it: "" the store
// watched before, a text saying how it differs, or nothing when that cannot be
// told yet (the stream is then reopened). Only a lower revision alone may be
// a member that lags behind the others; a linearizable read tells the store's
// current revision, and only a store behind what was seen is another one.
std::optional<std::string> Verdict(Client& client, const base::Context& ctx, const WatchedStore& store,
                                   const std::string& address, const WatchResponse& resp) {
  // Identity comes first: another cluster or member settles the question without a further read,
  // whatever the revisions are.
  if (std::string why = store.Differs(address, resp.header); !why.empty()) return why;
  // The usual case: same store, revision not below the highest seen and no refusal, so no extra
  // round trip is spent.
  if (!store.Behind(resp.header.revision) && !FutureRevision(resp)) return "";
  auto [read_ctx, cancel] = base::WithTimeout(ctx, kConfirmTimeout);
  RangeOptions count;
  // Only the header's revision matters, so the read asks for a count of a single key and transfers
  // no data. RangeOptions must leave serializable off here, or a lagging member could answer from
  // its own state.
  count.count_only = true;
  auto current = client.Get(read_ctx, std::string(1, '\0'), count);
  cancel();
  if (!current) return std::nullopt;
  // Say 120 was seen and the resumed member answers 100. If the read reports 125, that member
  // merely lags; if it reports 100, the store itself is behind and cannot be the one watched.
  if (store.Behind(current->header.revision)) return store.BehindText(current->header.revision);
  // A member that refused a revision the store has reached lags: ask another.
  if (FutureRevision(resp)) return std::nullopt;
  return "";
}

}  // namespace

// Smallest key after all keys with this prefix, for use as an exclusive range end. "ab" gives
// "ac"; "a" followed by byte 0xff gives "b", because a byte 0xff cannot be raised and is dropped.
// An empty prefix or one of only 0xff bytes has no such key and gives a single zero byte, which
// etcd reads as "to the end of the keys".
std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = end.back();
    // Compared as unsigned: where char is signed, 0xff would be -1, pass the test and wrap to 0.
    if (static_cast<unsigned char>(last) < 0xff) {
      last = static_cast<char>(static_cast<unsigned char>(last) + 1);
      return end;
    }
    end.pop_back();
  }
  return std::string(1, '\0');  // every key
}

std::string EventTypeName(Event::Type type) { return type == Event::Type::Delete ? "DELETE" : "PUT"; }

Op Op::Get(std::string key, RangeOptions options) {
  Op op;
  op.type = Type::Get;
  op.key = std::move(key);
  op.range = std::move(options);
  return op;
}

Op Op::Put(std::string key, std::string value, int64_t lease) {
  Op op;
  op.type = Type::Put;
  op.key = std::move(key);
  op.value = std::move(value);
  op.lease = lease;
  return op;
}

// The end goes into op.range, where ToProto looks for it when it builds the deletion.
Op Op::Delete(std::string key, std::string range_end) {
  Op op;
  op.type = Type::Delete;
  op.key = std::move(key);
  op.range.range_end = std::move(range_end);
  return op;
}

namespace {
// Common part of the factories below; number is the operand for every target but Value.
Compare MakeCompare(Compare::Target target, std::string key, Compare::Result r, int64_t number) {
  Compare c;
  c.target = target;
  c.key = std::move(key);
  c.result = r;
  c.number = number;
  return c;
}
}  // namespace

Compare Compare::Version(std::string key, Result r, int64_t v) {
  return MakeCompare(Target::Version, std::move(key), r, v);
}
Compare Compare::CreateRevision(std::string key, Result r, int64_t rev) {
  return MakeCompare(Target::Create, std::move(key), r, rev);
}
Compare Compare::ModRevision(std::string key, Result r, int64_t rev) {
  return MakeCompare(Target::Mod, std::move(key), r, rev);
}
Compare Compare::LeaseID(std::string key, Result r, int64_t lease) {
  return MakeCompare(Target::Lease, std::move(key), r, lease);
}
Compare Compare::Value(std::string key, Result r, std::string v) {
  // The 0 is only a filler: for this target ToProto sends value and leaves number out.
  Compare c = MakeCompare(Target::Value, std::move(key), r, 0);
  c.value = std::move(v);
  return c;
}

// Replaces the comparisons set before rather than adding to them; Then and Else do the same with
// their operations.
Txn& Txn::If(std::vector<Compare> c) {
  compares = std::move(c);
  return *this;
}
Txn& Txn::Then(std::vector<Op> ops) {
  success = std::move(ops);
  return *this;
}
Txn& Txn::Else(std::vector<Op> ops) {
  failure = std::move(ops);
  return *this;
}
// Looks at both branches, because the server decides which one runs only after the request is
// sent. Commit uses the answer to choose how the transaction may be retried.
bool Txn::Writes() const {
  auto writes = [](const Op& op) { return op.type != Op::Type::Get; };
  return std::any_of(success.begin(), success.end(), writes) || std::any_of(failure.begin(), failure.end(), writes);
}

// A progress answer carries nothing but a header: no events, no creation, cancellation or
// compaction. Watch relies on this to advance its resume point while no key changes.
bool WatchResponse::IsProgressNotify() const {
  return events.empty() && !canceled && !created && compact_revision == 0 && header.revision != 0;
}

base::Error WatchResponse::Err() const {
  // Tested before canceled, because etcd also cancels a watch whose revision was compacted, and
  // this text is the more exact one.
  if (compact_revision != 0) return base::NewError("mvcc: required revision has been compacted");
  if (canceled) return base::NewError(cancel_reason.empty() ? "etcdclient: watch canceled" : cancel_reason);
  return nullptr;
}

// True when the watch ended in a way that leaves a gap: events after the last one received can no
// longer be had by watching on from there. An ordinary cancellation gives false.
bool WatchResponse::LostHistory() const {
  return canceled && (store_changed || compact_revision != 0 || FutureRevision(*this));
}

// ---- Client ----

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The tasks started by Connect, KeepAlive and Watch hold a bare pointer to the client, so it is
// closed before its members are destroyed.
Client::~Client() { Close(); }

// Returns a client only once WaitConnected succeeded; on failure the half-made client is
// destroyed, which closes it. An auto_sync_interval of zero or less starts no refresh task.
base::Result<std::shared_ptr<Client>> Client::Connect(const base::Context& ctx, ClientConfig cfg) {
  if (cfg.endpoints.empty()) return base::Fail(ErrNoAvailableEndpoints);
  auto client = std::shared_ptr<Client>(new Client(std::make_shared<Impl>(std::move(cfg))));
  if (auto err = client->impl_->WaitConnected(ctx)) return base::Fail(err);
  base::Duration interval = client->impl_->Config().auto_sync_interval;
  if (interval > base::Duration::zero()) {
    // The task must not keep the client alive: it ends with Close.
    Client* self = client.get();
    client->impl_->Spawn([self, interval] {
      const base::Context& life = self->impl_->Life();
      // The wait comes first, so the first refresh happens one interval after connecting. WaitFor
      // returns true once the client's life is over, which ends the loop.
      while (!life.WaitFor(interval)) {
        auto [sync_ctx, cancel] = base::WithTimeout(life, kSyncTimeout);
        self->Sync(sync_ctx);  // a failed refresh keeps the list we have
        cancel();
      }
    });
  }
  return client;
}

base::Error Client::Close() { return impl_->Close(); }

std::vector<std::string> Client::Endpoints() const { return impl_->Addresses(); }

// Replaces the endpoint list with the client URLs the cluster's members announce, stripped to host
// and port.
base::Error Client::Sync(const base::Context& ctx) {
  auto members = MemberList(ctx);
  if (!members) return members.error();
  std::vector<std::string> addresses;
  for (const auto& m : *members) {
    for (const auto& url : m.client_urls) addresses.push_back(HostPort(url));
  }
  // Members may announce no client URLs; an empty list would leave nothing to connect to, so the
  // old one stays.
  if (!addresses.empty()) impl_->SetAddresses(addresses);
  return nullptr;
}

base::Result<GetResponse> Client::Get(const base::Context& ctx, const std::string& key, const RangeOptions& options) {
  pb::RangeRequest req = ToProto(key, options);
  // The response lives on an arena: a read of many keys then costs a few
  // blocks instead of one allocation per key; TakeProto moves the strings out.
  google::protobuf::Arena arena;
  auto* resp = google::protobuf::Arena::CreateMessage<pb::RangeResponse>(&arena);
  auto err = impl_->Run(ctx, Retry::Repeatable,
                        [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.kv->Range(&cc, req, resp); });
  if (err) return base::Fail(err);
  return TakeProto(*resp);
}

// Like Get, but hands each pair to a callback straight from the response bytes, without building
// key-value structs, and returns the store's revision. Parsing starts only after the call
// succeeded, so a retried call does not deliver pairs twice. When the response fails to parse,
// some pairs may already have been delivered.
base::Result<int64_t> Client::Scan(const base::Context& ctx, const std::string& key, const RangeOptions& options,
                                   const std::function<void(std::string_view key, std::string_view value)>& each) {
  pb::RangeRequest req = ToProto(key, options);
  grpc::ByteBuffer raw;
  auto err = impl_->Run(ctx, Retry::Repeatable, [&](grpc::ClientContext& cc, Endpoint& ep) {
    // A repeated attempt must not find bytes left by the one before.
    raw.Clear();
    return grpc::internal::BlockingUnaryCall<pb::RangeRequest, grpc::ByteBuffer, grpc::protobuf::MessageLite,
                                             grpc::ByteBuffer>(ep.channel.get(), RangeMethod(), &cc, req, &raw);
  });
  if (err) return base::Fail(err);
  auto revision = WalkRange(raw, each);
  if (!revision) return base::Fail(base::NewError("Failed to parse server response"));
  return *revision;
}

base::Result<GetResponse> Client::GetPrefix(const base::Context& ctx, const std::string& prefix, int64_t limit) {
  RangeOptions options;
  options.range_end = PrefixEnd(prefix);
  options.limit = limit;
  return Get(ctx, prefix, options);
}

base::Result<GetResponse> Client::GetRange(const base::Context& ctx, const std::string& from, const std::string& to,
                                           RangeOptions options) {
  // Overrides any range_end in options, which is a copy. The range includes from and excludes to.
  options.range_end = to;
  return Get(ctx, from, options);
}

base::Result<PutResponse> Client::Put(const base::Context& ctx, const std::string& key, const std::string& value,
                                      int64_t lease, bool prev_kv) {
  pb::PutRequest req = PutProto(key, value, lease, prev_kv);
  pb::PutResponse resp;
  // Not repeatable: a put whose answer was lost may have been applied, and sending it again would
  // raise the key's version once more and could overwrite a later write by someone else.
  auto err = impl_->Run(ctx, Retry::OnlyUnsent,
                        [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.kv->Put(&cc, req, &resp); });
  if (err) return base::Fail(err);
  return FromProto(resp);
}

base::Result<DeleteResponse> Client::DeleteRange(const base::Context& ctx, const std::string& from,
                                                 const std::string& to) {
  pb::DeleteRangeRequest req = DeleteProto(from, to, false);
  pb::DeleteRangeResponse resp;
  // Deleting again deletes nothing more: safe to repeat.
  auto err = impl_->Run(ctx, Retry::Repeatable,
                        [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.kv->DeleteRange(&cc, req, &resp); });
  if (err) return base::Fail(err);
  return FromProto(resp);
}

base::Result<DeleteResponse> Client::Delete(const base::Context& ctx, const std::string& key, bool prev_kv) {
  pb::DeleteRangeRequest req = DeleteProto(key, "", prev_kv);
  pb::DeleteRangeResponse resp;
  // With prev_kv a repeat would report nothing deleted: send it only once.
  auto err = impl_->Run(ctx, prev_kv ? Retry::OnlyUnsent : Retry::Repeatable,
                        [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.kv->DeleteRange(&cc, req, &resp); });
  if (err) return base::Fail(err);
  return FromProto(resp);
}

base::Result<DeleteResponse> Client::DeletePrefix(const base::Context& ctx, const std::string& prefix) {
  return DeleteRange(ctx, prefix, PrefixEnd(prefix));
}

// Failed comparisons are not an error: the call succeeds with succeeded false, and the responses
// are those of the failure branch. They stand in the order of that branch's operations.
base::Result<TxnResponse> Client::Commit(const base::Context& ctx, const Txn& txn) {
  pb::TxnRequest req;
  for (const auto& c : txn.compares) *req.add_compare() = ToProto(c);
  for (const auto& op : txn.success) *req.add_success() = ToProto(op);
  for (const auto& op : txn.failure) *req.add_failure() = ToProto(op);
  pb::TxnResponse resp;
  // A transaction of reads alone can be sent again; one that may write falls under the same rule
  // as Put.
  auto err = impl_->Run(ctx, txn.Writes() ? Retry::OnlyUnsent : Retry::Repeatable,
                        [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.kv->Txn(&cc, req, &resp); });
  if (err) return base::Fail(err);
  TxnResponse out{FromProto(resp.header()), resp.succeeded(), {}};
  for (const auto& r : resp.responses()) out.responses.push_back(FromProto(r));
  return out;
}

base::Result<LeaseGrantResponse> Client::LeaseGrant(const base::Context& ctx, int64_t ttl_seconds) {
  pb::LeaseGrantRequest req;
  req.set_ttl(ttl_seconds);
  pb::LeaseGrantResponse resp;
  // A repeated grant could create a second lease that nobody knows of and that lives until its TTL
  // runs out.
  auto err = impl_->Run(ctx, Retry::OnlyUnsent,
                        [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.lease->LeaseGrant(&cc, req, &resp); });
  if (err) return base::Fail(err);
  // The grant can also fail inside a successful answer, through its error field.
  if (!resp.error().empty()) return base::Fail(base::NewError(resp.error()));
  return LeaseGrantResponse{FromProto(resp.header()), resp.id(), resp.ttl()};
}

base::Error Client::LeaseRevoke(const base::Context& ctx, int64_t lease) {
  pb::LeaseRevokeRequest req;
  req.set_id(lease);
  pb::LeaseRevokeResponse resp;
  return impl_->Run(ctx, Retry::Repeatable,
                    [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.lease->LeaseRevoke(&cc, req, &resp); });
}

// Returns both the seconds left and the TTL granted at first. The attached keys are listed only
// when keys is true.
base::Result<LeaseTimeToLiveResponse> Client::LeaseTimeToLive(const base::Context& ctx, int64_t lease, bool keys) {
  pb::LeaseTimeToLiveRequest req;
  req.set_id(lease);
  req.set_keys(keys);
  pb::LeaseTimeToLiveResponse resp;
  auto err = impl_->Run(ctx, Retry::Repeatable, [&](grpc::ClientContext& cc, Endpoint& ep) {
    return ep.lease->LeaseTimeToLive(&cc, req, &resp);
  });
  if (err) return base::Fail(err);
  LeaseTimeToLiveResponse out{FromProto(resp.header()), resp.id(), resp.ttl(), resp.grantedttl(), {}};
  for (const auto& k : resp.keys()) out.keys.push_back(k);
  return out;
}

// Runs a single exchange over what is a two-way stream: one request, WritesDone, one answer.
// Finish then supplies the status, so a failed write shows up there and Run can decide on a retry.
base::Result<LeaseKeepAliveResponse> Client::KeepAliveOnce(const base::Context& ctx, int64_t lease) {
  pb::LeaseKeepAliveRequest req;
  req.set_id(lease);
  pb::LeaseKeepAliveResponse resp;
  auto err = impl_->Run(ctx, Retry::Repeatable, [&](grpc::ClientContext& cc, Endpoint& ep) {
    auto stream = ep.lease->LeaseKeepAlive(&cc);
    if (stream->Write(req)) {
      stream->WritesDone();
      stream->Read(&resp);
    }
    return stream->Finish();
  });
  if (err) return base::Fail(err);
  // The server answers a lease it does not know with a TTL of 0.
  if (resp.ttl() <= 0) return base::Fail(ErrLeaseNotFound);
  return LeaseKeepAliveResponse{FromProto(resp.header()), resp.id(), resp.ttl()};
}

// The first renewal is made here and not in the task, so an unknown lease or an unreachable server
// is returned as an error. Later failures can only be seen by the channel closing. Cancelling ctx
// ends the renewals but does not revoke the lease.
base::Result<base::Chan<LeaseKeepAliveResponse>> Client::KeepAlive(const base::Context& ctx, int64_t lease) {
  auto first = KeepAliveOnce(ctx, lease);
  if (!first) return base::Fail(first.error());
  base::Chan<LeaseKeepAliveResponse> renewals(16);
  renewals.TrySend(*first);
  auto [task_ctx, stop] = impl_->TaskContext(ctx);
  bool started = impl_->Spawn([this, task_ctx, stop, renewals, lease, ttl = first->ttl] {
    // Local estimate of when the lease runs out, counted from the moment the answer arrived.
    auto expiry = base::Clock::now() + std::chrono::seconds(ttl);
    // A third of the TTL leaves time for retries. The division is in whole seconds: a TTL of 10
    // gives 3 s, while 1 or 2 gives 0 and is raised to 300 ms.
    base::Duration period = std::max<base::Duration>(std::chrono::seconds(ttl) / 3, kMinRenewPeriod);
    bool alive = true;
    while (alive && !task_ctx.WaitFor(period)) {
      // Cleared before each round and set again only by a successful renewal, so leaving the inner
      // loop in any other way ends the task.
      alive = false;
      // Keep trying while the lease may still live; give up once it ran out.
      while (!task_ctx.IsDone() && base::Clock::now() < expiry) {
        // One attempt may last until the expiry at most; without this bound a hanging call could
        // outlast the lease.
        auto [try_ctx, cancel] = base::WithDeadline(task_ctx, expiry);
        auto r = KeepAliveOnce(try_ctx, lease);
        cancel();
        if (r) {
          // Computed anew from each answer, since the server states the TTL that now applies.
          expiry = base::Clock::now() + std::chrono::seconds(r->ttl);
          period = std::max<base::Duration>(std::chrono::seconds(r->ttl) / 3, kMinRenewPeriod);
          // The result is ignored: renewing the lease must go on whether or not the reader keeps
          // up with the channel.
          renewals.TrySend(*r);
          alive = true;
          break;
        }
        // The lease is gone on the server, so further tries cannot bring it back.
        if (r.error() == ErrLeaseNotFound) break;
        task_ctx.WaitFor(kRenewRetryPause);
      }
    }
    // Closing is the reader's signal that the lease is no longer renewed, whatever the cause:
    // expiry, an unknown lease or a cancelled context.
    renewals.Close();
    stop();
  });
  // The task will not run, so the stop it would have called at its end is called here.
  if (!started) {
    stop();
    return base::Fail(ErrClientClosed);
  }
  return renewals;
}

// Returns at once; connecting happens in the task. A broken stream is reopened from next_rev
// without the reader being told. The channel closes after a response with canceled set, when the
// context ends or when no endpoint can be had, so a reader may see it close without a last
// response.
base::Chan<WatchResponse> Client::Watch(const base::Context& ctx, const std::string& key, const WatchOptions& options) {
  base::Chan<WatchResponse> out(1);
  auto [task_ctx, stop] = impl_->TaskContext(ctx);
  bool started = impl_->Spawn([this, task_ctx, stop, out, key, options] {
    // 0 means "from now" and is replaced by a real revision at the first created answer. From then
    // on next_rev is the first revision not yet delivered.
    int64_t next_rev = options.start_revision;
    WatchedStore store;
    // created_seen means there is a known store to compare with; created_sent means the reader has
    // had its one creation notice. They differ when options.created_notify is off.
    bool created_seen = false;
    bool created_sent = false;
    bool ended = false;
    while (!ended && !task_ctx.IsDone()) {
      auto ep = impl_->ConnectedEndpoint(task_ctx);
      if (!ep) break;
      // A gRPC ClientContext serves a single call, so each reopened stream needs a new one.
      grpc::ClientContext cc;
      impl_->Prepare(cc, task_ctx);
      CancelLink link(task_ctx, &cc);
      auto stream = ep->watch->Watch(&cc);
      pb::WatchResponse r;
      if (stream->Write(WatchCreate(key, options, next_rev))) {
        while (!ended && stream->Read(&r)) {
          WatchResponse resp = FromProto(r);
          // Only the opening answer or a refusal of a resumed stream needs checking. On the first
          // stream there is nothing to compare with yet.
          if (created_seen && (resp.created || resp.canceled)) {
            auto verdict = Verdict(*this, task_ctx, store, ep->address, resp);
            if (!verdict) break;  // unconfirmed: try again on a fresh stream
            if (!verdict->empty()) resp = StoreChanged(resp.header, *verdict);
          }
          // Must follow the check above: noting first would overwrite the cluster and member that
          // Verdict compares against.
          store.Note(ep->address, resp.header);
          if (resp.created && !resp.canceled) {
            created_seen = true;
            // From here on a reopened watch resumes after this revision.
            if (next_rev == 0) next_rev = resp.header.revision + 1;
            // Reopening stays hidden from the reader: a creation notice is passed on once at most,
            // and only if asked for.
            if (!options.created_notify || created_sent) continue;
            created_sent = true;
          }
          // Events come in revision order, so the last one sets the resume point: after events at
          // 41 and 42 a new stream starts at 43, neither repeating nor skipping any.
          if (!resp.events.empty()) next_rev = resp.events.back().kv.mod_revision + 1;
          // With no events, a progress answer at revision 50 lets the watch resume at 51, which
          // keeps the resume point clear of compaction. The max keeps it from moving back when the
          // watch was started at a revision still to come.
          if (resp.IsProgressNotify()) next_rev = std::max(next_rev, resp.header.revision + 1);
          // A canceled response ends the loop only after it was sent below, so the reader learns
          // the reason.
          ended = resp.canceled;
          if (!out.Send(task_ctx, std::move(resp))) ended = true;
        }
      }
      // The stream may still be open (ended by us, or left unconfirmed).
      cc.TryCancel();
      // The stream broke or its store could not be confirmed: report the endpoint to impl_ and
      // pause before the next try, so that a failing server is not hammered.
      if (!ended && !task_ctx.IsDone()) {
        impl_->Failed(ep);
        task_ctx.WaitFor(kWatchReopenPause);
      }
      // Finish waits for the call to end, which is why the call is cancelled first. Its status is
      // dropped: the loop has already decided whether to reopen.
      stream->Finish();
    }
    out.Close();
    stop();
  });
  // A closed client has no task to close the channel, so it is done here; otherwise a reader would
  // wait forever.
  if (!started) {
    stop();
    out.Close();
  }
  return out;
}

bool Client::Connected() const { return impl_->Connected(); }

// Waits for a connected endpoint; false means none could be had, for instance because ctx ended
// first.
bool Client::AwaitConnected(const base::Context& ctx) { return impl_->ConnectedEndpoint(ctx) != nullptr; }

// Also the source of the addresses for Sync. Learners are included and marked by the last field.
base::Result<std::vector<Member>> Client::MemberList(const base::Context& ctx) {
  pb::MemberListRequest req;
  pb::MemberListResponse resp;
  auto err = impl_->Run(ctx, Retry::Repeatable,
                        [&](grpc::ClientContext& cc, Endpoint& ep) { return ep.cluster->MemberList(&cc, req, &resp); });
  if (err) return base::Fail(err);
  std::vector<Member> out;
  for (const auto& m : resp.members()) {
    out.push_back(Member{m.id(),
                         m.name(),
                         {m.peerurls().begin(), m.peerurls().end()},
                         {m.clienturls().begin(), m.clienturls().end()},
                         m.islearner()});
  }
  return out;
}

}  // namespace etcd
