/*
 * Keeps one gRPC channel per etcd endpoint and sends calls over the one in use, moving round the
 * list when it fails. Run bounds a call in time and then loops: ConnectedEndpoint finds a
 * connected endpoint, Prepare fills the gRPC context, CancelLink ties it to ctx, and StatusError
 * translates a failure. The endpoint list and the index into it are guarded by mu_, the owned
 * tasks and the closed flag by tasks_mu_. Close ends life_ before it joins the tasks, because that
 * is what makes the waiting loops and tasks return.
 */
#include "etcd/client_impl.h"

#include <algorithm>

namespace etcd {

const base::Error ErrLocked = base::NewError("mutex: Locked by another session");
const base::Error ErrSessionExpired = base::NewError("mutex: session is expired");
const base::Error ErrClientClosed = base::NewError("etcdclient: client is closed");
const base::Error ErrNoAvailableEndpoints = base::NewError("etcdclient: no available endpoints");
const base::Error ErrLeaseNotFound = base::NewError("etcdserver: requested lease not found");

namespace {

const char kNoLeader[] = "etcdserver: no leader";
// Pause before a new round over endpoints that all failed.
constexpr auto kRoundPause = std::chrono::milliseconds(100);
// How long a connection attempt is left alone before we look again at ctx.
constexpr auto kStateSlice = std::chrono::milliseconds(100);

// Only the address matters, as a context key that cannot clash with another; the value is not
// read.
int kRequireLeaderKey;

std::shared_ptr<grpc::Channel> OpenChannel(const std::string& address) {
  grpc::ChannelArguments args;
  // A stopped member must be found again soon after it is back.
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 100);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
  // A member lost without a reset (host gone, route black-holed) is noticed
  // within about 15 s, so that calls move on to another one: a ping every
  // 10 s, 5 s for its answer (etcd accepts pings 5 s apart). Pings go only
  // while a call or stream is open: etcd takes pings on an idle connection
  // as abuse and closes it ("too_many_pings"), and gRPC then doubles the
  // ping interval for good.
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 5000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 0);
  // Zero lifts gRPC's cap on pings sent with no data in between, so a quiet watch stream goes on
  // being checked.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // -1 lifts gRPC's 4 MB default, which a large range response would exceed.
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

std::chrono::system_clock::time_point ToSystem(base::Clock::time_point t) {
  // Carries the time left over to the system clock, which gRPC deadlines use: a point 3 s ahead on
  // base::Clock ends up 3 s ahead here.
  return std::chrono::system_clock::now() +
         std::chrono::duration_cast<std::chrono::system_clock::duration>(t - base::Clock::now());
}

}  // namespace

base::Context WithRequireLeader(const base::Context& ctx) { return base::WithValue(ctx, &kRequireLeaderKey, true); }

// The address member is declared first and so initialized first; OpenChannel reads the member, not
// the moved-from argument.
Endpoint::Endpoint(std::string addr)
    : address(std::move(addr)),
      channel(OpenChannel(address)),
      kv(etcdserverpb::KV::NewStub(channel)),
      watch(etcdserverpb::Watch::NewStub(channel)),
      lease(etcdserverpb::Lease::NewStub(channel)),
      cluster(etcdserverpb::Cluster::NewStub(channel)) {}

// The callback shares ownership of Target instead of pointing at the link, so one that runs after
// the destructor finds cc null and does nothing.
CancelLink::CancelLink(const base::Context& ctx, grpc::ClientContext* cc)
    : ctx_(ctx), target_(std::make_shared<Target>()) {
  // Set before registering, since the callback may run on another thread from then on.
  target_->cc = cc;
  id_ = ctx_.OnDone([target = target_] {
    std::lock_guard lock(target->mu);
    if (target->cc) target->cc->TryCancel();
  });
}

CancelLink::~CancelLink() {
  ctx_.RemoveCallback(id_);
  // A callback already running finishes before the call's context goes away.
  std::lock_guard lock(target_->mu);
  target_->cc = nullptr;
}

Client::Impl::Impl(ClientConfig cfg) : cfg_(std::move(cfg)) {
  std::tie(life_, end_life_) = base::WithCancel(base::Background());
  SetAddresses(cfg_.endpoints);
}

Client::Impl::~Impl() { Close(); }

std::vector<std::string> Client::Impl::Addresses() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(endpoints_.size());
  for (const auto& ep : endpoints_) out.push_back(ep->address);
  return out;
}

// Addresses already known keep their Endpoint, and with it their open connection. A dropped
// Endpoint lives on until the calls holding it finish.
void Client::Impl::SetAddresses(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Endpoint> in_use = endpoints_.empty() ? nullptr : endpoints_[current_];
  std::vector<std::shared_ptr<Endpoint>> next;
  for (const auto& address : addresses) {
    auto known =
        std::find_if(endpoints_.begin(), endpoints_.end(), [&](const auto& ep) { return ep->address == address; });
    next.push_back(known != endpoints_.end() ? *known : std::make_shared<Endpoint>(address));
  }
  endpoints_ = std::move(next);
  // Stay on the endpoint in use when it is still listed.
  auto it = std::find(endpoints_.begin(), endpoints_.end(), in_use);
  // With b in use out of {a, b}, a new list {c, b} gives index 1, and {c} falls back to 0.
  current_ = it != endpoints_.end() ? static_cast<size_t>(it - endpoints_.begin()) : 0;
}

// False as soon as the channel reports a failure, so that the caller can try the next endpoint
// instead of sitting out dial_timeout.
bool Client::Impl::Ready(const base::Context& ctx, Endpoint& ep) const {
  auto give_up = base::Clock::now() + cfg_.dial_timeout;
  if (auto d = ctx.Deadline()) give_up = std::min(give_up, *d);
  auto state = ep.channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    if (ctx.IsDone() || life_.IsDone() || base::Clock::now() >= give_up) return false;
    // WaitForStateChange knows nothing of ctx or life_, so the wait is cut into slices and both
    // are checked between them.
    auto until = std::min(give_up, base::Clock::now() + kStateSlice);
    if (ep.channel->WaitForStateChange(state, ToSystem(until))) state = ep.channel->GetState(true);
  }
  return true;
}

std::shared_ptr<Endpoint> Client::Impl::ConnectedEndpoint(const base::Context& ctx) {
  size_t misses = 0;
  while (!ctx.IsDone() && !life_.IsDone()) {
    std::shared_ptr<Endpoint> ep;
    size_t count;
    {
      // The lock covers only the pick: Ready can block for long, and the shared pointer keeps ep
      // alive if SetAddresses drops it meanwhile.
      std::lock_guard lock(mu_);
      if (endpoints_.empty()) return nullptr;
      ep = endpoints_[current_];
      count = endpoints_.size();
    }
    if (Ready(ctx, *ep)) return ep;
    Failed(ep);
    // Pauses once per full round: with three endpoints, after misses 3, 6 and so on.
    if (++misses % count == 0) AwaitStateChange(ctx, *ep);
  }
  return nullptr;
}

void Client::Impl::AwaitStateChange(const base::Context& ctx, Endpoint& ep) const {
  auto until = base::Clock::now() + kRoundPause;
  if (auto d = ctx.Deadline()) until = std::min(until, *d);
  ep.channel->WaitForStateChange(ep.channel->GetState(true), ToSystem(until));
}

void Client::Impl::Failed(const std::shared_ptr<Endpoint>& ep) {
  std::lock_guard lock(mu_);
  // Moves on only if ep is still the one in use. When two calls fail on the same endpoint, the
  // first advances the index and the second leaves it, so no untried endpoint is skipped.
  if (!endpoints_.empty() && endpoints_[current_] == ep) current_ = (current_ + 1) % endpoints_.size();
}

base::Error Client::Impl::WaitConnected(const base::Context& ctx) {
  auto [dial_ctx, cancel] = base::WithTimeout(ctx, cfg_.dial_timeout);
  auto ep = ConnectedEndpoint(dial_ctx);
  cancel();
  if (ep) return nullptr;
  // dial_ctx ends for either reason; the caller's own ctx tells its cancellation or deadline from
  // a mere dial timeout.
  if (ctx.IsDone()) return ctx.Err();
  return ErrNoAvailableEndpoints;
}

void Client::Impl::Prepare(grpc::ClientContext& cc, const base::Context& ctx) const {
  if (auto deadline = ctx.Deadline()) cc.set_deadline(ToSystem(*deadline));
  const bool* require = ctx.ValueAs<bool>(&kRequireLeaderKey);
  if (cfg_.require_leader || (require && *require)) cc.AddMetadata("hasleader", "true");
}

base::Error Client::Impl::StatusError(const base::Context& ctx, const grpc::Status& status) const {
  if (status.ok()) return nullptr;
  // Checked first because a finished ctx also surfaces as a CANCELLED or DEADLINE_EXCEEDED status,
  // and callers should get the context's own error.
  if (ctx.IsDone()) return ctx.Err();
  if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) return base::ErrDeadlineExceeded;
  if (status.error_code() == grpc::StatusCode::CANCELLED && life_.IsDone()) return ErrClientClosed;
  if (status.error_message() == ErrLeaseNotFound->Message()) return ErrLeaseNotFound;
  return base::NewError(status.error_message());
}

// The time limit is set once, outside the loop, so all attempts share it.
base::Error Client::Impl::Run(const base::Context& ctx, Retry retry, const Call& call) {
  auto [bounded, cancel] = Bounded(ctx);
  base::Error err = Retrying(bounded, retry, call);
  cancel();
  return err;
}

base::Error Client::Impl::Retrying(const base::Context& ctx, Retry retry, const Call& call) {
  std::optional<base::Clock::time_point> give_up;
  // Returned if no endpoint ever connects; after a failed attempt, that attempt's error takes its
  // place as the more telling one.
  base::Error last = ErrNoAvailableEndpoints;
  while (true) {
    if (life_.IsDone()) return ErrClientClosed;
    auto [dial_ctx, stop_dial] = base::WithTimeout(ctx, cfg_.dial_timeout);
    auto ep = ConnectedEndpoint(dial_ctx);
    stop_dial();
    if (!ep) {
      if (ctx.IsDone()) return ctx.Err();
      return life_.IsDone() ? ErrClientClosed : last;
    }
    // A grpc::ClientContext serves a single call, so each attempt needs a new one.
    grpc::ClientContext cc;
    Prepare(cc, ctx);
    grpc::Status status;
    {
      CancelLink link(ctx, &cc);
      status = call(cc, *ep);
    }
    if (status.ok()) return nullptr;
    base::Error err = StatusError(ctx, status);
    bool unavailable = status.error_code() == grpc::StatusCode::UNAVAILABLE;
    // UNAVAILABLE may also mean that the connection broke after the server had acted, so an
    // OnlyUnsent call is not repeated on the code alone. The no-leader message is the exception,
    // taken as a refusal.
    bool may_repeat = retry == Retry::Repeatable || status.error_message() == kNoLeader;
    if (ctx.IsDone() || !unavailable || !may_repeat) return err;
    last = err;
    Failed(ep);
    auto now = base::Clock::now();
    // The retry window opens at the first failure, not at the start: with a dial_timeout of 5 s
    // and a first failure after 12 s, retries go on until about 17 s, if ctx allows.
    if (!give_up) give_up = now + cfg_.dial_timeout;
    if (now >= *give_up) return last;
    ctx.WaitFor(kRoundPause);
  }
}

std::pair<base::Context, base::CancelFunc> Client::Impl::Bounded(const base::Context& ctx) const {
  // A request_timeout of zero or less means no limit. The caller gets a cancel function either
  // way.
  if (ctx.Deadline() || cfg_.request_timeout <= base::Duration::zero()) return base::WithCancel(ctx);
  return base::WithTimeout(ctx, cfg_.request_timeout);
}

bool Client::Impl::Connected() const {
  std::shared_ptr<Endpoint> ep;
  {
    std::lock_guard lock(mu_);
    if (endpoints_.empty()) return false;
    ep = endpoints_[current_];
  }
  // Passing false only looks at the state; an idle channel is not made to connect and counts as
  // not connected.
  return ep->channel->GetState(false) == GRPC_CHANNEL_READY;
}

bool Client::Impl::Spawn(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  // Checked under the lock that Close takes to set the flag, so no task can slip in after Close
  // has collected the list.
  if (closed_) return false;
  tasks_.remove_if([](const Task& t) { return t.finished->load(); });  // joins them
  auto finished = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back(Task{finished, std::jthread([task = std::move(task), finished] {
                          task();
                          // Set as the task's last step, so the join in a later Spawn hardly
                          // waits.
                          finished->store(true);
                        })});
  return true;
}

// The returned function must be called when the task ends: it takes the callback off life_, where
// callbacks would otherwise pile up as long as the client lives.
std::pair<base::Context, base::CancelFunc> Client::Impl::TaskContext(const base::Context& ctx) const {
  auto [task_ctx, cancel] = base::WithCancel(ctx);
  uint64_t id = life_.OnDone(cancel);
  base::Context life = life_;
  return {task_ctx, [life, id, cancel] {
            life.RemoveCallback(id);
            cancel();
          }};
}

// May be called again, as the destructor does; the list is then empty. It must not run on one of
// the client's own tasks, which would have to join itself.
base::Error Client::Impl::Close() {
  end_life_();
  std::list<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    closed_ = true;
    // Swapped out so that the joins happen without the lock: a task calling Spawn at that moment
    // would otherwise block on it forever.
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins every task
  return nullptr;
}

}  // namespace etcd
