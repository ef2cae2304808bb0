/*
 * Implements the queue interface on a NATS connection. New fills in defaults and connects, and the
 * resulting Client publishes and subscribes over that one connection. Incoming messages reach
 * onMessage on the client library's threads, which passes them to the callback stored in the
 * subscription's closure. Library status codes are turned into base errors on the way out, while
 * connection changes are only logged.
 */
#include "natsqueue/natsqueue.h"

#include <string_view>
#include <utility>

#include "base/url.h"
#include "clog/clog.h"

namespace natsqueue {

const base::Error ErrInvalidNatsConfiguration = base::NewError("natshelper: invalid configuration");

namespace {

constexpr std::string_view kDefaultURL = "127.0.0.1:4222";
constexpr base::Duration kDefaultTimeoutRequest = std::chrono::milliseconds(500);
constexpr int64_t kReconnectWaitMs = 3000;
constexpr int64_t kFlushTimeoutMs = 10000;

// NATS_OK becomes the null error, so callers can return the result of a library call directly.
base::Error statusError(natsStatus status) {
  if (status == NATS_OK) return nullptr;
  return base::NewError(std::string("nats: ") + natsStatus_GetText(status));
}

// The handlers run on the client's own task and log through the process-wide logger.
clog::LogEntry handlerLog(std::string_view func) {
  return clog::Entry(base::Background()).WithField("func", std::string(func));
}

void disconnectedHandler(natsConnection* conn, void*) {
  const char* reason = nullptr;
  // A reason is logged only if the connection recorded an error with a non-empty text; otherwise
  // the plain message below is used.
  if (natsConnection_GetLastError(conn, &reason) != NATS_OK && reason != nullptr && *reason != '\0') {
    handlerLog("natshelper.DisconnectErrHandler").Errorf("nats disconnected with reason: %s", reason);
    return;
  }
  handlerLog("natshelper.DisconnectHandler").Error("nats disconnected");
}

void reconnectedHandler(natsConnection* conn, void*) {
  // Zeroed so that a failed lookup, whose status is not checked, logs an empty address.
  char url[256] = {};
  natsConnection_GetConnectedUrl(conn, url, sizeof url);
  handlerLog("natshelper.ReconnectHandler").Warningf("nats reconnected to %v", base::Redacted(url));
}

void closedHandler(natsConnection*, void*) { handlerLog("natshelper.ClosedHandler").Error("connection closed"); }

// "h1:4222,h2:4222" as the client's server list (it does not split a list itself).
natsStatus setServers(natsOptions* opts, std::string_view list) {
  std::vector<std::string> servers;
  for (size_t start = 0;;) {
    size_t comma = list.find(',', start);
    // For "h1:4222,h2:4222" the first comma is at 7, giving substr(0, 7), and the next start is 8.
    // At the last entry comma is npos, and substr cuts the oversized count to the end of the text.
    servers.emplace_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::vector<const char*> pointers;
  pointers.reserve(servers.size());
  // Taken only once the list is complete, since a growing vector moves its strings and would leave
  // earlier pointers dangling.
  for (const auto& server : servers) pointers.push_back(server.c_str());
  return natsOptions_SetServers(opts, pointers.data(), static_cast<int>(pointers.size()));
}

natsStatus applyOwnSettings(natsOptions* opts, const Config& config) {
  natsStatus s = setServers(opts, config.URL);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);  // never give up
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, disconnectedHandler, nullptr);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, reconnectedHandler, nullptr);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, closedHandler, nullptr);
  return s;
}

// Each step runs only while the status is still NATS_OK, so the first failure is the one reported.
// Caller options come after the built-in ones and can therefore override them. The connection
// keeps its own copy of the options, so they are destroyed on success and failure alike.
base::Result<natsConnection*> connect(const Config& config) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  if (s == NATS_OK) s = applyOwnSettings(opts, config);
  for (const auto& option : config.Options) {
    if (s == NATS_OK) s = option(opts);
  }
  natsConnection* conn = nullptr;
  if (s == NATS_OK) s = natsConnection_Connect(&conn, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) return base::Fail(statusError(s));
  return conn;
}

// What a subscription's message handler needs; freed by the client once the
// subscription is closed and its last handler call has returned.
struct Subscription {
  base::Context ctx;
  std::string topic;
  queue::SubCallback callback;
};

void onMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  const auto* sub = static_cast<const Subscription*>(closure);
  // The payload is copied by length, so zero bytes survive and the message can be destroyed before
  // the callback runs.
  queue::Message message{sub->topic, "", std::string(natsMsg_GetData(msg), natsMsg_GetDataLength(msg))};
  natsMsg_Destroy(msg);
  sub->callback(sub->ctx, message);
}

void onComplete(void* closure) { delete static_cast<Subscription*>(closure); }

}  // namespace

Option ReconnectBufSize(int size) {
  return [size](natsOptions* opts) {
    // The C client takes 0 literally (no room at all), so 0 leaves its default in place.
    return size == 0 ? NATS_OK : natsOptions_SetReconnectBufSize(opts, size);
  };
}

base::Result<std::shared_ptr<Client>> New(const Config* config) {
  if (config == nullptr) return base::Fail(ErrInvalidNatsConfiguration);
  Config filled = *config;
  // Defaults go into the copy, leaving the caller's config untouched.
  if (filled.URL.empty()) filled.URL = kDefaultURL;
  if (filled.TimeoutRequest == base::Duration::zero()) filled.TimeoutRequest = kDefaultTimeoutRequest;
  auto conn = connect(filled);
  if (!conn) return base::Fail(conn.error());
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<Client>(new Client(*conn, std::move(filled)));
}

Client::~Client() {
  // Subscriptions go before the connection they belong to.
  for (natsSubscription* sub : subs_) natsSubscription_Destroy(sub);
  natsConnection_Destroy(conn_);
}

// Ends the connection but keeps the handle allocated; the destructor releases it.
base::Error Client::Close() {
  natsConnection_Close(conn_);
  return nullptr;
}

// Success means the client accepted the data, not that the server has it; Flush waits for that.
// The context is not consulted.
base::Error Client::Publish(const base::Context&, const std::string& topic, const std::string& json) {
  return statusError(natsConnection_Publish(conn_, topic.c_str(), json.data(), static_cast<int>(json.size())));
}

base::Error Client::Subscribe(const base::Context& ctx, const std::string& topic, queue::SubCallback callback) {
  // On the heap because handlers use it after this call returns. If subscribing fails, no handler
  // received it and it is deleted here; once onComplete is registered, the client library decides
  // when it is freed.
  auto* closure = new Subscription{ctx, topic, std::move(callback)};
  natsSubscription* sub = nullptr;
  natsStatus s = natsConnection_Subscribe(&sub, conn_, topic.c_str(), onMessage, closure);
  if (s != NATS_OK) {
    delete closure;
    return statusError(s);
  }
  s = natsSubscription_SetOnCompleteCB(sub, onComplete, closure);
  if (s != NATS_OK) {
    // Closed already (the connection went away meanwhile): a handler call may
    // still be running, so the closure is left alone rather than freed under it.
    natsSubscription_Destroy(sub);
    return statusError(s);
  }
  std::lock_guard lock(mu_);
  subs_.push_back(sub);
  return nullptr;
}

base::Error Client::Flush() { return statusError(natsConnection_FlushTimeout(conn_, kFlushTimeoutMs)); }

}  // namespace natsqueue
