#pragma once
// A small Redis client over hiredis: one server, or the master that Sentinels
// name; a pool of connections for concurrent callers and dedicated
// connections for subscriptions. Every connection has connect, read and write
// timeouts and TCP keep-alive, so a hung server never holds a caller for good.
//
// With Sentinels the client writes only where they say the master is: it
// listens to their "+switch-master" announcements and asks them again every
// few seconds while in use, and a switch closes every connection to the old
// master, subscriptions included. A server that still answers as a master
// after the Sentinels replaced it is never written to once that is known.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "clog/clog.h"

struct redisContext;  // hiredis's connection state

namespace redisstore {

// One reply, owned.
struct Reply {
  enum class Type { Nil, Status, Error, Integer, String, Array };
  Type type = Type::Nil;
  std::string text;  // Status, Error and String replies
  int64_t integer = 0;
  std::vector<Reply> elements;  // Array replies

  bool IsNil() const { return type == Type::Nil; }
  bool IsError() const { return type == Type::Error; }
};

// The reply's error text as an error; nullptr for any other reply.
base::Error ReplyError(const Reply& reply);

// One command: its name and arguments, binary safe.
using Command = std::vector<std::string>;

// One open connection; closed when dropped.
class Connection {
 public:
  // Connects to "host:port" with timeout as the connect, read and write limit.
  static base::Result<std::unique_ptr<Connection>> Open(const std::string& address, base::Duration timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends one command and reads its reply. A reply of Redis's own error kind
  // is a Reply, not an error; an error is a failure of the connection, which
  // is then Broken(). The read waits at most the connection's timeout, less
  // when ctx ends sooner.
  base::Result<Reply> Do(const base::Context& ctx, const Command& command);
  // Sends the commands in one write and reads their replies, in order.
  base::Result<std::vector<Reply>> Pipeline(const base::Context& ctx, const std::vector<Command>& commands);
  // Sends a command without reading its reply (SUBSCRIBE and its kind).
  base::Error Send(const Command& command);
  // The next reply the server pushes (a subscription's messages), waiting at
  // most wait; nothing when none came in time. The connection stays usable
  // after such a time-out.
  base::Result<std::optional<Reply>> Receive(base::Duration wait);

  bool Broken() const { return broken_; }
  const std::string& Address() const { return address_; }

 private:
  friend class Client;
  Connection(::redisContext* context, std::string address, base::Duration timeout);
  base::Result<Reply> read(const base::Context& ctx);
  // Marks the connection broken; the error names the address and why.
  base::Error breakWith(std::string_view why);
  base::Error errBroken() const;

  ::redisContext* context_;
  std::string address_;
  base::Duration timeout_;
  bool broken_ = false;
  uint64_t epoch_ = 0;  // the client's master epoch it was opened in
};

struct ClientOptions {
  // "host:port" of one server, or several separated by ",": Sentinels, asked
  // for the master named master_name.
  std::string endpoints = "127.0.0.1:6379";
  std::string master_name = "master";
  base::Duration timeout = std::chrono::seconds(5);  // connect, read and write, each
  size_t pool_size = 8;                              // idle connections kept
  // With Sentinels: how long the master they named counts as confirmed;
  // a call after that asks them again first.
  base::Duration confirm_every = std::chrono::seconds(2);
};

// A master as the Sentinels see it.
struct GroupState {
  std::string master;  // "host:port"
  int replicas = 0;    // replicas up and linked to it
};

class Client;

// A pooled connection, back to the pool when dropped unless it broke.
class Lease {
 public:
  Lease(Client& client, std::unique_ptr<Connection> connection);
  ~Lease();
  Lease(Lease&&) noexcept;
  Lease& operator=(Lease&&) = delete;
  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  Client* client_;
  std::unique_ptr<Connection> connection_;
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One command on a pooled connection. A connection that fails, or a master
  // that answers as a replica (READONLY), makes the next call find the master
  // again.
  base::Result<Reply> Do(const base::Context& ctx, const Command& command);
  base::Result<std::vector<Reply>> Pipeline(const base::Context& ctx, const std::vector<Command>& commands);
  // A pooled connection held by the caller: for WATCH ... MULTI ... EXEC,
  // which must run on one connection.
  base::Result<Lease> Acquire(const base::Context& ctx);
  // A connection of its own to the current master, for a subscription.
  base::Result<std::unique_ptr<Connection>> Dedicated(const base::Context& ctx);
  // The master's address now ("host:port"), found again when needed and,
  // with Sentinels, confirmed by them within confirm_every.
  base::Result<std::string> MasterAddress(const base::Context& ctx);
  // Whether the endpoints are Sentinels.
  bool FollowsSentinels() const { return endpoints_.size() > 1; }
  // Whether connection still leads to the master: no switch since it was opened.
  bool Current(const Connection& connection);
  // The master the Sentinels name now and how many of its replicas they see
  // up and linked; asked afresh. Only with Sentinels.
  base::Result<GroupState> Group(const base::Context& ctx);
  // Closes the pool; every later call fails with ErrClosed.
  void Close();

  static const base::Error ErrClosed;

 private:
  friend class Lease;
  void giveBack(std::unique_ptr<Connection> connection);
  // Back to the pool after a call, or the master forgotten when it was one no more.
  void release(std::unique_ptr<Connection> connection, bool demoted);
  void forgetMaster();
  // An idle connection, or a new one to the master.
  base::Result<std::unique_ptr<Connection>> take(const base::Context& ctx);
  base::Result<std::unique_ptr<Connection>> open(const base::Context& ctx);
  // The master as known, after asking the Sentinels when it is unknown or
  // its confirmation is older than confirm_every.
  base::Result<std::string> confirmedMaster(const base::Context& ctx);
  // One Sentinel after the other until one answers commands: a pipeline of
  // commands on it, the first reply naming the master.
  base::Result<std::vector<Reply>> askSentinels(const base::Context& ctx, std::vector<Command> commands);
  // Makes address the master: a new one ends every connection of the old.
  void switchTo(const std::string& address);
  // The task that listens to the Sentinels' announcements of a new master.
  void startFollowing(const base::Context& ctx);
  void follow(const base::Context& ctx);
  void listenTo(const base::Context& ctx, const std::string& sentinel);

  const ClientOptions options_;
  const std::vector<std::string> endpoints_;
  std::mutex mu_;
  bool closed_ = false;
  std::string master_;         // the master last known; "" before the first
  bool master_known_ = false;  // false after a failure: found again first
  uint64_t epoch_ = 0;         // counts the switches of master
  base::Clock::time_point confirmed_until_{};
  std::vector<std::unique_ptr<Connection>> idle_;
  std::mutex ask_mu_;                                     // one question to the Sentinels at a time
  clog::LogEntry log_ = clog::Entry(base::Background());  // the follower's, from its first caller
  base::Context life_;                                    // ends with Close
  base::CancelFunc end_life_;
  std::jthread follower_;  // last: stopped before the rest goes
};

}  // namespace redisstore
