#pragma once
// Internals of the etcd client: one gRPC channel per endpoint, the endpoint in
// use, the retry loop shared by every call, and the tasks the client owns.
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "etcd/client.h"
#include "etcd/rpc.grpc.pb.h"

namespace etcd {

struct Endpoint {
  explicit Endpoint(std::string address);

  std::string address;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<etcdserverpb::KV::Stub> kv;
  std::unique_ptr<etcdserverpb::Watch::Stub> watch;
  std::unique_ptr<etcdserverpb::Lease::Stub> lease;
  std::unique_ptr<etcdserverpb::Cluster::Stub> cluster;
};

// Whether a call may be sent again after it may have reached a server.
enum class Retry { Repeatable, OnlyUnsent };

class Client::Impl {
 public:
  explicit Impl(ClientConfig cfg);
  ~Impl();

  const ClientConfig& Config() const { return cfg_; }
  // Done once the client is closed: every task of the client ends with it.
  const base::Context& Life() const { return life_; }

  std::vector<std::string> Addresses() const;
  void SetAddresses(const std::vector<std::string>& addresses);

  // Waits until some endpoint connects (bounded by dial_timeout and ctx).
  base::Error WaitConnected(const base::Context& ctx);

  // Runs call on the endpoint in use, moving to the next endpoint and trying
  // again as the retry kind allows (see client.h), all within request_timeout
  // when ctx has no deadline.
  using Call = std::function<grpc::Status(grpc::ClientContext&, Endpoint&)>;
  base::Error Run(const base::Context& ctx, Retry retry, const Call& call);

  // Sets deadline and metadata of one gRPC call from ctx.
  void Prepare(grpc::ClientContext& cc, const base::Context& ctx) const;
  // ctx, with request_timeout as its deadline when it has none.
  std::pair<base::Context, base::CancelFunc> Bounded(const base::Context& ctx) const;
  // Whether the endpoint in use is connected now.
  bool Connected() const;
  // The endpoint in use once it is connected, moving on from endpoints that
  // are not; null when ctx ends or the client closes first.
  std::shared_ptr<Endpoint> ConnectedEndpoint(const base::Context& ctx);
  // Marks the endpoint as failed: the next call uses the one after it.
  void Failed(const std::shared_ptr<Endpoint>& ep);

  // Turns a failed status into our error (ctx decides cancel vs. deadline).
  base::Error StatusError(const base::Context& ctx, const grpc::Status& status) const;

  // Starts a task owned by the client; it must end once Life() is done.
  // False (and nothing started) once the client is closed.
  bool Spawn(std::function<void()> task);
  // A context done when ctx or the client's life is done.
  std::pair<base::Context, base::CancelFunc> TaskContext(const base::Context& ctx) const;

  base::Error Close();

 private:
  base::Error Retrying(const base::Context& ctx, Retry retry, const Call& call);
  bool Ready(const base::Context& ctx, Endpoint& ep) const;
  // Pauses between rounds over failed endpoints by watching the last one's
  // channel: its connection attempts only progress while some thread polls
  // it, so a plain sleep would leave a restarted server unreached.
  void AwaitStateChange(const base::Context& ctx, Endpoint& ep) const;

  ClientConfig cfg_;
  base::Context life_;
  base::CancelFunc end_life_;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Endpoint>> endpoints_;
  size_t current_ = 0;

  struct Task {
    std::shared_ptr<std::atomic<bool>> finished;
    std::jthread thread;
  };
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
  bool closed_ = false;
};

// Ends a gRPC call when a context is done, for as long as the link lives.
class CancelLink {
 public:
  CancelLink(const base::Context& ctx, grpc::ClientContext* cc);
  ~CancelLink();
  CancelLink(const CancelLink&) = delete;
  CancelLink& operator=(const CancelLink&) = delete;

 private:
  struct Target {
    std::mutex mu;
    grpc::ClientContext* cc;
  };
  base::Context ctx_;
  std::shared_ptr<Target> target_;
  uint64_t id_;
};

}  // namespace etcd
