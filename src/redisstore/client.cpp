/*
 * Runs Redis commands over blocking hiredis connections and keeps them pointed at the current
 * master. A pooled call has the master's address confirmed, takes a connection, uses it and hands
 * it back; a broken connection or a READONLY answer empties the pool and, with Sentinels, forces a
 * new question. Direct answers and a background listener's announcements both end in switchTo,
 * which raises the epoch that marks older connections. mu_ guards the pool and the master's state
 * and is not held across network calls; where both locks are needed, ask_mu_ is taken before mu_.
 */
#include "redisstore/client.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <system_error>

#include "base/text.h"
#include "redisstore/subscriber.h"

namespace redisstore {

const base::Error Client::ErrClosed = base::NewError("redis: client is closed");

namespace {

// Sentinels answer from memory: a short limit lets a dead one be skipped fast.
constexpr base::Duration kSentinelTimeout = std::chrono::seconds(2);
// The pause before the follower tries the next Sentinel, and how long one
// wait for an announcement lasts, so that the client's end is noticed.
constexpr base::Duration kFollowPause = std::chrono::seconds(1);
constexpr base::Duration kFollowWait = std::chrono::milliseconds(250);
// hiredis reads a zero timeout as "no limit"; the shortest real one instead.
constexpr base::Duration kMinTimeout = std::chrono::milliseconds(1);

// Raises the duration to at least kMinTimeout, then splits it: 2.5 s becomes {2, 500000}. A
// deadline already passed arrives as a negative duration and becomes 1 ms.
timeval ToTimeval(base::Duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::max(d, kMinTimeout)).count();
  return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

// hiredis writes with write(2): a write to a connection the server reset
// would raise SIGPIPE and end the process instead of failing the call.
void IgnoreBrokenPipes() {
  // The disposition of a signal is process-wide, so only the default one is replaced; a handler
  // installed before the first connection stays.
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) signal(SIGPIPE, SIG_IGN);
  });
}

// Copies the reply into an owned tree, recursing into arrays, so nothing points into hiredis's
// memory afterwards. Text is copied by length, which keeps zero bytes inside a value. Types
// without a case of their own become Nil.
Reply Convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STATUS:
      out.type = Reply::Type::Status;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.type = Reply::Type::Error;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STRING:
      out.type = Reply::Type::String;
      out.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.type = Reply::Type::Integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.type = Reply::Type::Array;
      out.elements.reserve(r.elements);
      for (size_t i = 0; i < r.elements; ++i) out.elements.push_back(Convert(*r.element[i]));
      break;
    default: out.type = Reply::Type::Nil; break;
  }
  return out;
}

// Takes hiredis's reply over: converted, then freed.
Reply TakeReply(void* raw) {
  // The owner frees the reply even if Convert throws. raw is dereferenced unchecked, so callers
  // test it for null first.
  std::unique_ptr<redisReply, decltype(&freeReplyObject)> owned(static_cast<redisReply*>(raw), freeReplyObject);
  return Convert(*owned);
}

struct HostPort {
  std::string host;
  int port = 0;
};

// Splits at the last colon, so earlier colons stay in the host. Everything after it must parse as
// one number: "h:6379" gives h and 6379, while "h:", ":6379" and "h:63x" are refused.
base::Result<HostPort> SplitAddress(const std::string& address) {
  const auto colon = address.rfind(':');
  HostPort out;
  if (colon != std::string::npos) {
    out.host = address.substr(0, colon);
    const char* first = address.data() + colon + 1;
    const char* last = address.data() + address.size();
    const auto [end, ec] = std::from_chars(first, last, out.port);
    if (ec == std::errc() && end == last && first != last && !out.host.empty()) return out;
  }
  return base::Fail(base::NewError(base::Format("redis: invalid address %q", address)));
}

// "a:1, b:2," yields "a:1" and "b:2": blanks are trimmed and empty items dropped. The count
// matters, since two or more items make the client treat them as Sentinels.
std::vector<std::string> SplitEndpoints(const std::string& endpoints) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= endpoints.size()) {
    auto comma = endpoints.find(',', start);
    if (comma == std::string::npos) comma = endpoints.size();
    const auto item = base::TrimASCIISpace(std::string_view(endpoints).substr(start, comma - start));
    if (!item.empty()) out.emplace_back(item);
    start = comma + 1;
  }
  return out;
}

// A replica that was the master before a failover refuses writes.
bool Demoted(const Reply& reply) { return reply.IsError() && reply.text.starts_with("READONLY"); }

// "host:port" of a get-master-addr-by-name answer; "" when it names none.
std::string MasterText(const Reply& reply) {
  // Anything but an array of two strings, such as the nil reply for an unknown name, gives the
  // empty text that askSentinels takes as a refusal.
  const auto& e = reply.elements;
  if (reply.type != Reply::Type::Array || e.size() != 2 || e[0].type != Reply::Type::String ||
      e[1].type != Reply::Type::String) {
    return "";
  }
  return e[0].text + ":" + e[1].text;
}

// One entry of SENTINEL replicas, a flat list of names and values: whether
// the Sentinel sees that replica up with its link to the master up.
bool ReplicaUp(const Reply& replica) {
  // Names sit at even positions with their values right after. A field that is missing stays
  // empty, and without either one the replica is not counted as up.
  std::string flags;
  std::string link;
  const auto& e = replica.elements;
  for (size_t i = 0; i + 1 < e.size(); i += 2) {
    if (e[i].text == "flags") flags = e[i + 1].text;
    if (e[i].text == "master-link-status") link = e[i + 1].text;
  }
  // The flags come as one comma-separated text, hence the substring search: "slave,s_down" is
  // down.
  const bool down = flags.find("s_down") != std::string::npos || flags.find("o_down") != std::string::npos ||
                    flags.find("disconnected") != std::string::npos;
  return !flags.empty() && !down && link == "ok";
}

// Runs of spaces produce no empty words, so the word count can be used to check a message's shape.
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  for (size_t start = 0; start < text.size();) {
    const size_t space = std::min(text.find(' ', start), text.size());
    if (space > start) words.emplace_back(text.substr(start, space - start));
    start = space + 1;
  }
  return words;
}

}  // namespace

base::Error ReplyError(const Reply& reply) {
  if (!reply.IsError()) return nullptr;
  return base::NewError(reply.text);
}

// ---- Connection ----

base::Result<std::unique_ptr<Connection>> Connection::Open(const std::string& address, base::Duration timeout) {
  auto hp = SplitAddress(address);
  if (!hp) return base::Fail(hp.error());
  IgnoreBrokenPipes();
  redisContext* c = redisConnectWithTimeout(hp->host.c_str(), hp->port, ToTimeval(timeout));
  // A null context means the allocation failed; other connect failures return a context with err
  // set, which still has to be freed.
  if (c == nullptr) return base::Fail(base::NewError(base::Format("redis: connect to %s: out of memory", address)));
  // Keep-alive probes end a connection whose peer vanished without a reset.
  if (c->err != 0 || redisSetTimeout(c, ToTimeval(timeout)) != REDIS_OK || redisEnableKeepAlive(c) != REDIS_OK) {
    // The message is built before redisFree because errstr lives inside the context.
    auto err = base::NewError(base::Format("redis: connect to %s: %s", address, c->errstr));
    redisFree(c);
    return base::Fail(err);
  }
  return std::unique_ptr<Connection>(new Connection(c, address, timeout));
}

Connection::Connection(redisContext* context, std::string address, base::Duration timeout)
    : context_(context), address_(std::move(address)), timeout_(timeout) {}

Connection::~Connection() { redisFree(context_); }

// An ended ctx is refused before anything is queued, so the connection stays in step and can
// return to the pool. Once a command is sent, its reply must be read or the connection marked
// broken, or the next caller would receive it.
base::Result<Reply> Connection::Do(const base::Context& ctx, const Command& command) {
  if (auto err = ctx.Err()) return base::Fail(err);
  if (auto err = Send(command)) return base::Fail(err);
  return read(ctx);
}

// Error replies keep their places, so replies[i] answers commands[i]. A failed read discards the
// replies already collected, although the server may have run some of the commands.
base::Result<std::vector<Reply>> Connection::Pipeline(const base::Context& ctx, const std::vector<Command>& commands) {
  if (auto err = ctx.Err()) return base::Fail(err);
  for (const auto& command : commands) {
    if (auto err = Send(command)) return base::Fail(err);
  }
  std::vector<Reply> replies;
  replies.reserve(commands.size());
  for (size_t i = 0; i < commands.size(); ++i) {
    auto reply = read(ctx);
    if (!reply) return base::Fail(reply.error());
    replies.push_back(std::move(*reply));
  }
  return replies;
}

// Only appends to hiredis's output buffer; the bytes leave with the next read or Receive. argv
// points into command's strings, which suffices because hiredis copies them while formatting.
base::Error Connection::Send(const Command& command) {
  if (broken_) return errBroken();
  std::vector<const char*> argv;
  std::vector<size_t> argvlen;
  argv.reserve(command.size());
  argvlen.reserve(command.size());
  for (const auto& arg : command) {
    argv.push_back(arg.data());
    argvlen.push_back(arg.size());
  }
  if (redisAppendCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), argvlen.data()) != REDIS_OK) {
    return breakWith(context_->errstr);
  }
  return nullptr;
}

base::Result<Reply> Connection::read(const base::Context& ctx) {
  // A deadline sooner than the connection's own limit lowers it for this read.
  bool lowered = false;
  // With a 5 s timeout, a deadline 1 s away sets 1 s for this read, and one 10 s away changes
  // nothing.
  if (auto deadline = ctx.Deadline()) {
    const auto remaining = *deadline - base::Clock::now();
    if (remaining < timeout_) {
      redisSetTimeout(context_, ToTimeval(remaining));
      lowered = true;
    }
  }
  void* raw = nullptr;
  const int rc = redisGetReply(context_, &raw);
  // Saved at once, since restoring the timeout below may overwrite errno, which tells a time-out
  // from other I/O errors.
  const int saved_errno = errno;
  // Restored after a success too, or the next user of this pooled connection would inherit the
  // short limit.
  if (lowered) redisSetTimeout(context_, ToTimeval(timeout_));
  if (rc == REDIS_OK && raw != nullptr) return TakeReply(raw);

  // The stream may hold half a reply now: this connection cannot be trusted.
  const bool timed_out = context_->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK);
  if (!timed_out) return base::Fail(breakWith(context_->errstr));
  auto err = breakWith("i/o timeout");
  // The time-out is reported as the caller's deadline only when that deadline set the limit;
  // otherwise the connection's own timeout ran out.
  if (lowered) return base::Fail(base::WrapError(err->Message(), base::ErrDeadlineExceeded));
  return base::Fail(err);
}

base::Result<std::optional<Reply>> Connection::Receive(base::Duration wait) {
  if (broken_) return base::Fail(errBroken());
  // Waiting with poll rather than a socket timeout keeps hiredis out of its
  // error state, so a quiet channel leaves the connection as it was.
  int done = 0;
  // Send has only queued the command, so a SUBSCRIBE leaves here. One write may take just part of
  // the buffer, hence the loop.
  while (done == 0) {
    if (redisBufferWrite(context_, &done) != REDIS_OK) return base::Fail(breakWith(context_->errstr));
  }
  const auto deadline = base::DeadlineAfter(wait);
  for (;;) {
    void* raw = nullptr;
    // Buffered replies come before poll: one socket read can bring several messages, and poll does
    // not report bytes already taken off the socket.
    if (redisGetReplyFromReader(context_, &raw) != REDIS_OK) return base::Fail(breakWith(context_->errstr));
    if (raw != nullptr) return std::optional<Reply>(TakeReply(raw));

    // Rounded up, so that a remaining 0.4 ms still polls for 1 ms instead of counting as expired.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - base::Clock::now());
    if (remaining.count() <= 0) return std::optional<Reply>();
    pollfd pfd{context_->fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, static_cast<int>(std::min<int64_t>(remaining.count(), INT32_MAX)));
    // An interrupting signal is no failure: the next pass works out the remaining time from the
    // same deadline.
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return std::optional<Reply>();
    if (ready < 0) return base::Fail(breakWith(std::system_category().message(errno)));
    // This may bring only part of a reply; the next pass then finds none complete and polls for
    // the rest.
    if (redisBufferRead(context_) != REDIS_OK) return base::Fail(breakWith(context_->errstr));
  }
}

// broken_ is never reset: later Send and Receive calls fail at once, and giveBack does not pool
// the connection.
base::Error Connection::breakWith(std::string_view why) {
  broken_ = true;
  return base::NewError(base::Format("redis: %s: %s", address_, why));
}

base::Error Connection::errBroken() const {
  return base::NewError(base::Format("redis: %s: connection is broken", address_));
}

// ---- Lease ----

Lease::Lease(Client& client, std::unique_ptr<Connection> connection)
    : client_(&client), connection_(std::move(connection)) {}

// A moved-from lease holds no connection and gives nothing back. The client is a plain pointer, so
// it must outlive its leases.
Lease::~Lease() {
  if (connection_) client_->giveBack(std::move(connection_));
}

Lease::Lease(Lease&& other) noexcept : client_(other.client_), connection_(std::move(other.connection_)) {}

// ---- Client ----

Client::Client(ClientOptions options) : options_(std::move(options)), endpoints_(SplitEndpoints(options_.endpoints)) {
  std::tie(life_, end_life_) = base::WithCancel(base::Background());
  // A single endpoint is the server itself, known from the start. With several, master_ stays
  // empty until a Sentinel names one.
  if (endpoints_.size() == 1) {
    master_ = endpoints_.front();
    master_known_ = true;
  }
}

Client::~Client() { Close(); }

base::Result<Reply> Client::Do(const base::Context& ctx, const Command& command) {
  auto connection = take(ctx);
  if (!connection) return base::Fail(connection.error());
  auto reply = (*connection)->Do(ctx, command);
  // Nothing is retried here: the caller gets the READONLY reply itself.
  release(std::move(*connection), reply && Demoted(*reply));
  return reply;
}

base::Result<std::vector<Reply>> Client::Pipeline(const base::Context& ctx, const std::vector<Command>& commands) {
  auto connection = take(ctx);
  if (!connection) return base::Fail(connection.error());
  auto replies = (*connection)->Pipeline(ctx, commands);
  release(std::move(*connection), replies && std::ranges::any_of(*replies, Demoted));
  return replies;
}

base::Result<Lease> Client::Acquire(const base::Context& ctx) {
  auto connection = take(ctx);
  if (!connection) return base::Fail(connection.error());
  return Lease(*this, std::move(*connection));
}

base::Result<std::unique_ptr<Connection>> Client::Dedicated(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
  }
  return open(ctx);
}

base::Result<std::string> Client::MasterAddress(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ErrClosed);
  }
  if (endpoints_.empty()) return base::Fail(base::NewError("redis: no endpoints"));
  return confirmedMaster(ctx);
}

bool Client::Current(const Connection& connection) {
  std::lock_guard lock(mu_);
  return !closed_ && connection.epoch_ == epoch_ && connection.Address() == master_;
}

base::Result<GroupState> Client::Group(const base::Context& ctx) {
  if (!FollowsSentinels()) return base::Fail(base::NewError("redis: no sentinels to ask"));
  auto replies = askSentinels(ctx, {{"SENTINEL", "replicas", options_.master_name}});
  if (!replies) return base::Fail(replies.error());
  // askSentinels puts its own question first, so reply 0 is the master's address and reply 1 the
  // replicas list.
  GroupState group{.master = MasterText(replies->front())};
  switchTo(group.master);
  for (const Reply& replica : (*replies)[1].elements) {
    if (ReplicaUp(replica)) ++group.replicas;
  }
  return group;
}

void Client::Close() {
  // Idle connections are moved out under the lock and closed after it is released. Those on loan
  // are untouched; giveBack drops them later because closed_ is set.
  std::vector<std::unique_ptr<Connection>> dropped;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    dropped.swap(idle_);
  }
  end_life_();
}

void Client::release(std::unique_ptr<Connection> connection, bool demoted) {
  // A demoted server's connection still works, so Broken() would not catch it; returning without
  // giveBack closes it.
  if (demoted) {
    forgetMaster();
    return;
  }
  giveBack(std::move(connection));
}

void Client::giveBack(std::unique_ptr<Connection> connection) {
  if (connection->Broken()) {
    forgetMaster();
    return;
  }
  std::lock_guard lock(mu_);
  // A connection to a server that is no longer the master is not kept.
  if (closed_ || idle_.size() >= options_.pool_size || !master_known_ || connection->epoch_ != epoch_) return;
  idle_.push_back(std::move(connection));
}

void Client::forgetMaster() {
  // Declared before the lock and so destroyed after it: the connections close with mu_ already
  // released.
  std::vector<std::unique_ptr<Connection>> dropped;
  std::lock_guard lock(mu_);
  // A single server has no one to ask about it, so its address stays known and only the idle
  // connections go.
  if (FollowsSentinels()) master_known_ = false;
  dropped.swap(idle_);
}

base::Result<std::unique_ptr<Connection>> Client::take(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(err);
  // Asks the Sentinels first when their word is too old.
  auto master = MasterAddress(ctx);
  if (!master) return base::Fail(master.error());
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The connection returned last is used first. A switch found by the confirmation above has
      // already emptied idle_ of the old master's connections.
      auto connection = std::move(idle_.back());
      idle_.pop_back();
      return connection;
    }
  }
  return open(ctx);
}

base::Result<std::unique_ptr<Connection>> Client::open(const base::Context& ctx) {
  if (auto err = ctx.Err()) return base::Fail(err);
  auto address = MasterAddress(ctx);
  if (!address) return base::Fail(address.error());
  uint64_t epoch = 0;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
  }
  auto connection = Connection::Open(*address, options_.timeout);
  // An unreachable master may have been replaced, so the next call asks again instead of trusting
  // the confirmation.
  if (!connection) {
    forgetMaster();
    return connection;
  }
  (*connection)->epoch_ = epoch;
  return connection;
}

base::Result<std::string> Client::confirmedMaster(const base::Context& ctx) {
  auto known = [&]() -> std::optional<std::string> {
    std::lock_guard lock(mu_);
    if (master_known_ && (!FollowsSentinels() || base::Clock::now() < confirmed_until_)) return master_;
    return std::nullopt;
  };
  // For a single server this always answers, so the steps below run only with Sentinels.
  if (auto master = known()) return *master;
  startFollowing(ctx);
  std::lock_guard asking(ask_mu_);
  // Someone else may have asked while this call waited.
  if (auto master = known()) return *master;
  auto replies = askSentinels(ctx, {});
  if (!replies) return base::Fail(replies.error());
  const std::string master = MasterText(replies->front());
  switchTo(master);
  return master;
}

base::Result<std::vector<Reply>> Client::askSentinels(const base::Context& ctx, std::vector<Command> commands) {
  const auto timeout = std::min(options_.timeout, kSentinelTimeout);
  commands.insert(commands.begin(), {"SENTINEL", "get-master-addr-by-name", options_.master_name});
  base::Error last;
  for (const auto& sentinel : endpoints_) {
    // Checked before each Sentinel, so an ended ctx stops the search instead of waiting on the
    // remaining ones.
    if (auto err = ctx.Err()) return base::Fail(err);
    auto connection = Connection::Open(sentinel, timeout);
    if (!connection) {
      last = connection.error();
      continue;
    }
    auto replies = (*connection)->Pipeline(ctx, commands);
    if (!replies) {
      last = replies.error();
      continue;
    }
    const Reply& named = replies->front();
    const auto failed = std::ranges::find_if(*replies, &Reply::IsError);
    // One error among the replies passes this Sentinel over, even if it named the master. Callers
    // can therefore use the first reply without testing it for an address.
    if (failed == replies->end() && !MasterText(named).empty()) return replies;
    last = failed != replies->end() ? ReplyError(*failed)
                                    : base::NewError(base::Format("redis: sentinel %s does not know master %q",
                                                                  sentinel, options_.master_name));
  }
  return base::Fail(
      base::WrapError(base::Format("redis: no sentinel names master %q: %v", options_.master_name, last), last));
}

void Client::switchTo(const std::string& address) {
  std::vector<std::unique_ptr<Connection>> dropped;
  std::string old;
  {
    std::lock_guard lock(mu_);
    // Naming the same master again only renews its confirmation. The first master found also
    // counts as a change, taking the epoch from 0 to 1, but is not logged because old is empty.
    if (address != master_) {
      old = std::exchange(master_, address);
      ++epoch_;
      dropped.swap(idle_);
    }
    master_known_ = true;
    confirmed_until_ = base::Clock::now() + options_.confirm_every;
  }
  if (!old.empty()) log_.Infof("master switched from %s to %s", old, address);
}

void Client::startFollowing(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // The thread is not joined before the client's destruction, so joinable() stays true and a
  // second follower never starts. Testing closed_ under the lock keeps one from starting after
  // Close.
  if (!FollowsSentinels() || closed_ || follower_.joinable()) return;
  log_ = clog::Entry(ctx).WithField("func", "redis.Client.follow");
  follower_ = std::jthread([this] { follow(life_); });
}

void Client::follow(const base::Context& ctx) {
  // Goes round the Sentinels: with three, next runs 0, 1, 2, 0. startFollowing guarantees at least
  // two endpoints, so the modulo is never by zero.
  for (size_t next = 0; !ctx.IsDone(); next = (next + 1) % endpoints_.size()) {
    listenTo(ctx, endpoints_[next]);
    ctx.WaitFor(kFollowPause);
  }
}

// Subscribes to one Sentinel's announcements and follows them until it fails;
// what was announced before the subscription is asked for once it stands.
void Client::listenTo(const base::Context& ctx, const std::string& sentinel) {
  auto connection = Connection::Open(sentinel, std::min(options_.timeout, kSentinelTimeout));
  if (!connection) return;
  Subscriber subscriber(std::move(*connection));
  if (subscriber.Send({"SUBSCRIBE", "+switch-master"})) return;
  while (!ctx.IsDone()) {
    auto message = subscriber.Receive(kFollowWait);
    if (!message) {
      log_.Warningf("sentinel %s: %s", sentinel, message.error());
      return;
    }
    // Nothing came within kFollowWait; go round and look at ctx again.
    if (!*message) continue;
    const auto& parts = (*message)->elements;
    if (parts.size() != 3) continue;
    if (parts[0].text == "subscribe") {
      // Holding ask_mu_ over both the question and switchTo keeps this answer and one from
      // confirmedMaster from overtaking each other.
      std::lock_guard asking(ask_mu_);
      if (auto replies = askSentinels(ctx, {})) switchTo(MasterText(replies->front()));
    } else if (parts[0].text == "message") {
      // "<name> <old ip> <old port> <new ip> <new port>"
      const auto words = SplitWords(parts[2].text);
      // For the name "master", the text "master a 6379 b 6380" makes "b:6380" the master.
      // Sentinels announce every group they watch on this channel, so other names are ignored.
      if (words.size() == 5 && words[0] == options_.master_name) switchTo(words[3] + ":" + words[4]);
    }
  }
}

}  // namespace redisstore
