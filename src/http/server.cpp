#include "http/server.h"

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "clog/clog.h"

namespace http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// What every session shares with its server; it outlives them all.
struct Shared {
  base::Context ctx;
  Router router;
  ServerOptions options;
  asio::thread_pool* workers = nullptr;
  // Sessions alive, and whether the last accepted connection was refused for
  // them (so that a full server logs once, not per connection).
  mutable std::atomic<int> connections{0};
  mutable std::atomic<bool> full{false};
  // Answers the rest of a request's work still owes: Stop waits for them, as
  // a peer's call may hold one past the I/O and worker threads.
  void Owe() const {
    std::lock_guard lock(owed_mu);
    ++owed;
  }
  // Nothing of the server is touched once the last owed answer is settled.
  void Settle() const {
    std::lock_guard lock(owed_mu);
    if (--owed == 0) nothing_owed.notify_all();
  }
  void WaitUntilNothingOwed() const {
    std::unique_lock lock(owed_mu);
    nothing_owed.wait(lock, [this] { return owed == 0; });
  }

  mutable std::mutex owed_mu{};
  mutable std::condition_variable nothing_owed{};
  mutable int owed = 0;
};

Response internalError() {
  Response res;
  ReplyError(res, Status::internal_server_error, "Internal Server Error");
  return res;
}

// The status an unreadable request is refused with; none when the peer closed
// or broke the connection, as there is nobody left to answer.
std::optional<Status> refusal(const beast::error_code& ec) {
  using error = beast::http::error;
  if (ec == error::body_limit) return Status::payload_too_large;
  if (ec == error::header_limit) return Status::request_header_fields_too_large;
  if (ec == error::end_of_stream || ec == error::partial_message) return std::nullopt;
  if (ec.category() == beast::http::make_error_code(error::bad_method).category()) {
    return Status::bad_request;
  }
  return std::nullopt;
}

// A request parser that refuses a header line, or a header block, above its
// limit before storing it. The message fields cannot hold a line of 64 KiB
// and would throw; Beast's own header limit bounds only the bytes it holds
// unparsed at a time, not what it has stored already.
class RequestParser : public beast::http::request_parser<beast::http::string_body> {
 public:
  RequestParser(uint32_t header_limit, uint32_t field_limit)
      : header_left_(header_limit), field_limit_(std::min(field_limit, ServerOptions::kMaxFieldLimit)) {
    this->header_limit(header_limit);
  }

 private:
  void on_field_impl(beast::http::field name, beast::string_view name_string, beast::string_view value,
                     beast::error_code& ec) override {
    const std::size_t line = name_string.size() + value.size() + 4;  // ": " and CRLF
    if (line - 2 > field_limit_ || line > header_left_) {
      ec = beast::http::error::header_limit;
      return;
    }
    header_left_ -= line;
    get().insert(name, name_string, value);
  }

  std::size_t header_left_;
  uint32_t field_limit_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, const Shared& shared) : stream_(std::move(socket)), shared_(shared) {
    ++shared_.connections;
  }
  ~Session() { --shared_.connections; }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new connection owes its first request's header within the header limit.
  void Run() {
    asio::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::readHeader, shared_from_this()));
  }

 private:
  // Between requests a connection may idle for the idle limit; the header
  // limit starts with the next request's first byte.
  void awaitRequest() {
    if (buffer_.size() > 0) return readHeader();  // pipelined: it has begun already
    stream_.expires_after(shared_.options.idle_timeout);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            beast::bind_front_handler(&Session::onRequestBegun, shared_from_this()));
  }

  void onRequestBegun(beast::error_code ec, std::size_t n) {
    if (ec) return refuse(ec);
    buffer_.commit(n);
    readHeader();
  }

  void readHeader() {
    parser_.emplace(shared_.options.header_limit, shared_.options.field_limit);
    parser_->body_limit(shared_.options.body_limit);
    stream_.expires_after(shared_.options.header_timeout);
    beast::http::async_read_header(stream_, buffer_, *parser_,
                                   beast::bind_front_handler(&Session::onHeader, shared_from_this()));
  }

  // A declared length above the body limit fails here already, before any of
  // the body is read.
  void onHeader(beast::error_code ec, std::size_t) {
    if (ec) return refuse(ec);
    if (parser_->is_done()) return onRead({}, 0);
    stream_.expires_after(shared_.options.body_timeout);
    beast::http::async_read(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::onRead, shared_from_this()));
  }

  void onRead(beast::error_code ec, std::size_t) {
    if (ec) return refuse(ec);
    // A handler's time is not the client's: the write sets its own limit.
    stream_.expires_never();
    request_ = parser_->release();
    const Route* route = shared_.router.Find(request_.target());
    Response res;
    Next next;
    guarded(res, [&] {
      if (route == nullptr) return Router::NotFound(shared_.ctx, request_, res);
      next = route->handler(shared_.ctx, request_, res);
    });
    if (!next.rest) return write(std::move(res));
    if (next.dispatch == Dispatch::Inline) return finish(next.rest, std::move(res));
    auto work = [self = shared_from_this(), rest = std::move(next.rest), res = std::move(res)]() mutable {
      // A worker thread must survive anything: a failure here drops this
      // connection only.
      try {
        self->finish(rest, std::move(res));
      } catch (...) {
        self->serveLog().Errorf("connection error: %s", base::CurrentExceptionText());
      }
    };
    asio::post(*shared_.workers, std::move(work));
  }

  // The answer a request's rest of work owes: it keeps the session until the
  // answer is sent or dropped, and counts as owed until then.
  class PendingReply {
   public:
    explicit PendingReply(std::shared_ptr<Session> session) : session_(std::move(session)) { session_->shared_.Owe(); }
    ~PendingReply() {
      if (!session_) return;
      const Shared& shared = session_->shared_;
      session_.reset();  // the session goes before the server may
      shared.Settle();
    }
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;

    // True for the first caller only, who then delivers the answer.
    bool Claim() { return !claimed_.exchange(true); }
    void Deliver(Response res) {
      std::shared_ptr<Session> session = std::move(session_);
      const Shared& shared = session->shared_;
      auto strand = session->stream_.get_executor();
      asio::post(strand,
                 [session = std::move(session), res = std::move(res)]() mutable { session->write(std::move(res)); });
      shared.Settle();
    }
    void Send(Response res) {
      if (Claim()) Deliver(std::move(res));
    }

   private:
    std::shared_ptr<Session> session_;
    std::atomic<bool> claimed_{false};
  };

  // Runs the rest of a request's work with a reply that writes the answer on
  // this session's strand, from whatever thread calls it; a failure before it
  // replied answers 500.
  void finish(const Continuation& rest, Response res) {
    auto pending = std::make_shared<PendingReply>(shared_from_this());
    try {
      rest(std::move(res), [pending](Response answer) { pending->Send(std::move(answer)); });
    } catch (...) {
      // Once answered, the session may already be reading the next request.
      if (!pending->Claim()) {
        return serveLog().Errorf("handler failed after answering: %s", base::CurrentExceptionText());
      }
      logHandlerFailure();
      pending->Deliver(internalError());
    }
  }

  // Runs the first stage of the request's handler on res (a new response is
  // status 200 without fields); whatever it throws becomes a 500 answer.
  template <typename Stage>
  void guarded(Response& res, Stage&& stage) const {
    try {
      stage();
    } catch (...) {
      logHandlerFailure();
      res = internalError();
    }
  }

  clog::LogEntry serveLog() const { return clog::Entry(shared_.ctx).WithField("func", "http.serve"); }

  // Call only inside a catch block.
  void logHandlerFailure() const {
    serveLog().Errorf("handler of %s failed: %s", std::string(request_.target()), base::CurrentExceptionText());
  }

  void refuse(const beast::error_code& ec) {
    std::optional<Status> status = refusal(ec);
    const clog::LogEntry log = clog::Entry(shared_.ctx).WithField("func", "http.read");
    if (!status) {
      // A keep-alive connection that ends between requests is routine.
      if (ec != beast::http::error::end_of_stream && ec != asio::error::eof) {
        log.Debugf("read request error: %s", ec.message());
      }
      // A client too slow is not answered: its stream is closed already.
      return close();
    }
    log.Warningf("request refused with %d: %s", static_cast<int>(*status), ec.message());
    // Whatever came before the fault cannot be trusted: answer and close.
    request_ = Request{};
    request_.keep_alive(false);
    Response res;
    ReplyError(res, *status, std::string(beast::http::obsolete_reason(*status)));
    write(std::move(res));
  }

  void write(Response res) {
    response_ = std::move(res);
    response_.version(request_.version());
    response_.keep_alive(request_.keep_alive());
    if (!response_.body().empty() && response_.find(beast::http::field::content_type) == response_.end()) {
      response_.set(beast::http::field::content_type, kTextPlain);
    }
    response_.prepare_payload();
    // A reply to HEAD announces the length of the body it does not send.
    if (request_.method() == beast::http::verb::head) response_.body().clear();
    stream_.expires_after(shared_.options.write_timeout);
    beast::http::async_write(stream_, response_, beast::bind_front_handler(&Session::onWrite, shared_from_this()));
  }

  void onWrite(beast::error_code ec, std::size_t) {
    if (ec) return;  // a timeout has closed the stream; anything else, the peer
    if (response_.need_eof()) return close();
    awaitRequest();
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  static constexpr std::size_t kFirstRead = 4096;

  beast::tcp_stream stream_;
  const Shared& shared_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  Request request_;
  Response response_;
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::io_context& ioc, tcp::acceptor&& acceptor, const Shared& shared)
      : ioc_(ioc), acceptor_(std::move(acceptor)), retry_(ioc), shared_(shared) {}

  void Accept() {
    acceptor_.async_accept(asio::make_strand(ioc_), beast::bind_front_handler(&Listener::onAccept, shared_from_this()));
  }

 private:
  void onAccept(beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors and the like: wait a little instead of spinning.
      clog::Entry(shared_.ctx).WithField("func", "http.accept").Errorf("accept error: %s", ec.message());
      retry_.expires_after(std::chrono::milliseconds(50));
      retry_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
        if (!wait_ec) self->Accept();
      });
      return;
    }
    if (shared_.connections.load() >= shared_.options.max_connections) {
      refuse(std::move(socket));
    } else {
      shared_.full.store(false);
      std::make_shared<Session>(std::move(socket), shared_)->Run();
    }
    Accept();
  }

  // Closed at once, so that a connection beyond the cap costs the others
  // nothing.
  void refuse(tcp::socket socket) {
    if (!shared_.full.exchange(true)) {
      clog::Entry(shared_.ctx)
          .WithField("func", "http.accept")
          .Warningf("connection limit %d reached: closing new connections", shared_.options.max_connections);
    }
    beast::error_code ignored;
    socket.close(ignored);
  }

  asio::io_context& ioc_;
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  const Shared& shared_;
};

// A listening socket on every interface: IPv6 and IPv4 alike, or IPv4 alone
// on a host without IPv6.
std::expected<tcp::acceptor, std::string> listen(asio::io_context& ioc, uint16_t port) {
  tcp::acceptor acceptor(ioc);
  beast::error_code ec;
  tcp::endpoint endpoint(tcp::v6(), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (ec) {
    acceptor.close(ec);
    endpoint = tcp::endpoint(tcp::v4(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (ec) return std::unexpected("socket: " + ec.message());
  }
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return std::unexpected("bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("listen: " + ec.message());
  return acceptor;
}

// Descriptors the process needs besides its connections: storage, queue,
// journal, log.
constexpr rlim_t kSpareDescriptors = 256;

// Every connection holds a descriptor: raises the soft limit as far as the hard
// one allows, so that the connection cap, not a failing accept, refuses.
void fitDescriptorLimit(const base::Context& ctx, int max_connections) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const rlim_t wanted = static_cast<rlim_t>(std::max(max_connections, 0)) + kSpareDescriptors;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
    getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    clog::Entry(ctx)
        .WithField("func", "http.listen")
        .Warningf("open file limit %d is below max connections %d: accepts may fail",
                  static_cast<int64_t>(limit.rlim_cur), max_connections);
  }
}

}  // namespace

struct Server::Impl {
  Impl(Router router, ServerOptions options)
      : shared{base::Background(), std::move(router), options},
        ioc(options.io_threads),
        workers(static_cast<std::size_t>(options.workers)) {
    shared.workers = &workers;
  }

  // Serves until stopped. Whatever a connection's handlers throw ends that
  // connection alone: unwinding drops its session, and serving goes on.
  void run() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (...) {
        clog::Entry(shared.ctx)
            .WithField("func", "http.run")
            .Errorf("connection error: %s", base::CurrentExceptionText());
      }
    }
  }

  // Sessions refer to shared and live in ioc's and the workers' queues, so
  // shared goes last and the workers go before ioc.
  Shared shared;
  asio::io_context ioc;
  asio::thread_pool workers;
  std::vector<std::jthread> threads;
  uint16_t port = 0;
};

Server::Server(Router router, ServerOptions options) : impl_(std::make_unique<Impl>(std::move(router), options)) {}

Server::~Server() { Stop(); }

base::Error Server::Start(const base::Context& ctx, int port) {
  if (port < 0 || port > 65535) {
    return base::NewError(base::Format("listen tcp: address %d: invalid port", port));
  }
  auto acceptor = listen(impl_->ioc, static_cast<uint16_t>(port));
  if (!acceptor) return base::NewError(base::Format("listen tcp :%d: %s", port, acceptor.error()));
  impl_->shared.ctx = ctx;
  fitDescriptorLimit(ctx, impl_->shared.options.max_connections);
  impl_->port = acceptor->local_endpoint().port();
  std::make_shared<Listener>(impl_->ioc, std::move(*acceptor), impl_->shared)->Accept();
  for (int i = 0; i < impl_->shared.options.io_threads; ++i) {
    impl_->threads.emplace_back([this] { impl_->run(); });
  }
  return nullptr;
}

uint16_t Server::Port() const { return impl_->port; }

void Server::Stop() {
  impl_->ioc.stop();
  impl_->threads.clear();
  impl_->workers.stop();
  impl_->workers.join();
  // Calls to peers still in flight end by their deadlines at the latest.
  impl_->shared.WaitUntilNothingOwed();
}

}  // namespace http
