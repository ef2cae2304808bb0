/*
 * Runs the HTTP server on the loopback interface and talks to it over real sockets, covering
 * routing, connection reuse, worker dispatch, staged and deferred answers, limits and failures.
 * Fixture tests register their routes first, then start the server, which takes the router over,
 * and connect to the port the system picked. Tests about blocking hold a handler on a latch and
 * wait for its signal, so the worker is known to be busy before the next request goes out. The
 * last few tests cover start errors and two message helpers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "http/message.h"
#include "http/router.h"
#include "http/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using beast::http::field;
using beast::http::verb;
using http::Status;
using tcp = asio::ip::tcp;

// One client connection speaking blocking HTTP/1.1.
class Client {
 public:
  // Connects at once and throws on failure, so the server must already be listening.
  explicit Client(uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  }

  // Takes a copy because it adds the Host and length fields; the caller's request stays as it was.
  void Send(http::Request req) {
    req.set(field::host, "localhost");
    req.prepare_payload();
    beast::http::write(socket_, req);
  }
  // Skips the serializer, so malformed requests and bare HTTP/1.0 text reach the server byte for
  // byte.
  void SendRaw(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

  http::Response Receive() {
    http::Response res;
    // buffer_ lives as long as the connection because a read may take in bytes past the end of one
    // response. A local buffer would lose the start of the next.
    beast::http::read(socket_, buffer_, res);
    return res;
  }
  // A response to HEAD: fields only.
  http::Response ReceiveHead() {
    beast::http::response_parser<beast::http::string_body> parser;
    // Tells the parser that no body follows. Without it the announced Content-Length would make
    // the read wait for bytes that a HEAD answer does not carry.
    parser.skip(true);
    beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }

  http::Response Do(verb method, const std::string& target, const std::string& body = "") {
    Send(Request(method, target, body));
    return Receive();
  }

  // True when the server closed the connection instead of sending more.
  bool ClosedByServer() {
    http::Response res;
    beast::error_code ec;
    beast::http::read(socket_, buffer_, res, ec);
    // end_of_stream means the peer closed before any byte of another message. A further response,
    // a cut-off one or a reset gives false. The read blocks until one of these happens.
    return ec == beast::http::error::end_of_stream;
  }

  static http::Request Request(verb method, const std::string& target, const std::string& body = "") {
    http::Request req{method, target, 11};
    req.body() = body;
    return req;
  }

 private:
  // Declared before socket_, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

http::Handler reply(std::string body) {
  // Captures the text by value, since the handler outlives this call and may run many times.
  return [body](const base::Context&, const http::Request&, http::Response& res) { res.body() = body; };
}

class ServerTest : public testing::Test {
 protected:
  void Start(http::ServerOptions options = {}) {
    // The router is moved away here, so routes added to router_ afterwards do not reach this
    // server.
    server_ = std::make_unique<http::Server>(std::move(router_), options);
    // Port 0 lets the system choose a free port, which Port() then reports. A failed ASSERT here
    // leaves only this helper, not the calling test.
    ASSERT_EQ(server_->Start(base::Background(), 0), nullptr);
  }
  uint16_t Port() const { return server_->Port(); }

  http::Router router_;
  std::unique_ptr<http::Server> server_;
};

TEST_F(ServerTest, PathsMatchExactly) {
  router_.Handle("/ParkingCheck", reply("check"));
  router_.Handle("/health", reply("healthy"), http::Dispatch::Inline);
  Start();
  Client client(Port());

  struct Case {
    std::string target;
    Status status;
    std::string body;
  };
  // The query string takes no part in the match, but letter case and a trailing slash do. Inline
  // routes follow the same rule.
  const Case cases[] = {
      {"/ParkingCheck", Status::ok, "check"},
      {"/ParkingCheck?card=1", Status::ok, "check"},
      {"/health", Status::ok, "healthy"},
      {"/ParkingCheck/", Status::not_found, "404 page not found\n"},
      {"/parkingcheck", Status::not_found, "404 page not found\n"},
      {"/health/", Status::not_found, "404 page not found\n"},
      {"/", Status::not_found, "404 page not found\n"},
      {"/unknown", Status::not_found, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // All cases share one connection, so a 404 must leave it usable.
    http::Response res = client.Do(verb::get, c.target);
    EXPECT_EQ(res.result(), c.status);
    EXPECT_EQ(res.body(), c.body);
    EXPECT_EQ(res[field::content_type], "text/plain; charset=utf-8");
  }
}

TEST_F(ServerTest, EveryMethodReachesTheHandler) {
  // Routes are registered by path alone; the echoed method and body show that neither is filtered,
  // even for GET and DELETE.
  router_.Handle("/state", [](const base::Context&, const http::Request& req, http::Response& res) {
    res.body() = std::string(req.method_string()) + " " + req.body();
  });
  Start();
  Client client(Port());
  for (verb method : {verb::get, verb::post, verb::put, verb::delete_}) {
    http::Response res = client.Do(method, "/state", "payload");
    EXPECT_EQ(res.body(), std::string(beast::http::to_string(method)) + " payload");
  }
}

TEST_F(ServerTest, ContentTypeDefaultsToPlainTextOnlyForBodiesWithoutOne) {
  // The body looks like JSON, yet the default type stays plain text: it is not guessed from the
  // content.
  router_.Handle("/plain", reply("{}"));
  router_.Handle("/xml", [](const base::Context&, const http::Request&, http::Response& res) {
    res.set(field::content_type, "text/xml");
    res.body() = "<a/>";
  });
  router_.Handle("/empty", [](const base::Context&, const http::Request&, http::Response& res) {
    res.result(Status::no_content);
  });
  Start();
  Client client(Port());

  EXPECT_EQ(client.Do(verb::get, "/plain")[field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(client.Do(verb::get, "/xml")[field::content_type], "text/xml");
  http::Response empty = client.Do(verb::get, "/empty");
  EXPECT_EQ(empty.result(), Status::no_content);
  // The field must be absent, not merely empty, when there is no body.
  EXPECT_EQ(empty.find(field::content_type), empty.end());
}

TEST_F(ServerTest, BlockedHandlerDoesNotHoldUpOtherConnections) {
  std::latch release(1);
  std::promise<void> entered;
  router_.Handle("/slow", [&](const base::Context&, const http::Request&, http::Response& res) {
    entered.set_value();
    release.wait();
    res.body() = "slow";
  });
  router_.Handle("/fast", reply("fast"));
  router_.Handle("/health", reply("healthy"), http::Dispatch::Inline);
  // One worker is held by /slow and the other serves /fast. With a single I/O thread, running
  // /slow there would stop every connection.
  Start(http::ServerOptions{.io_threads = 1, .workers = 2});

  Client slow(Port());
  slow.Send(Client::Request(verb::post, "/slow"));
  // Waits until the handler is really inside its block. Otherwise the requests below might be
  // answered before the worker is taken, and the test would prove nothing.
  entered.get_future().wait();

  Client other(Port());
  EXPECT_EQ(other.Do(verb::get, "/health").body(), "healthy");
  EXPECT_EQ(other.Do(verb::get, "/fast").body(), "fast");

  release.count_down();
  // The handler refers to the latch and promise of this test body, so its answer is awaited before
  // they go out of scope.
  EXPECT_EQ(slow.Receive().body(), "slow");
}

TEST_F(ServerTest, InlineRoutesAnswerWhileEveryWorkerIsBusy) {
  std::latch release(1);
  std::promise<void> entered;
  router_.Handle("/slow", [&](const base::Context&, const http::Request&, http::Response&) {
    entered.set_value();
    release.wait();
  });
  router_.Handle("/health", reply("healthy"), http::Dispatch::Inline);
  // The only worker is held by /slow, so /health can be answered only by the I/O thread.
  Start(http::ServerOptions{.io_threads = 1, .workers = 1});

  Client slow(Port());
  slow.Send(Client::Request(verb::post, "/slow"));
  entered.get_future().wait();
  EXPECT_EQ(Client(Port()).Do(verb::get, "/health").body(), "healthy");

  release.count_down();
  EXPECT_EQ(slow.Receive().result(), Status::ok);
}

// A staged route answers in its first stage without waiting for a worker, or
// a worker finishes the response the first stage began; either stage failing
// answers 500.
TEST_F(ServerTest, StagedRouteAnswersAtOnceOrFinishesOnAWorker) {
  std::latch release(1);
  std::promise<void> entered;
  router_.Handle("/slow", [&](const base::Context&, const http::Request&, http::Response&) {
    entered.set_value();
    release.wait();
  });
  router_.HandleStaged("/staged",
                       [](const base::Context&, const http::Request& req, http::Response& res) -> http::Next {
                         // Set before the stages part, so finding it in the later answer shows
                         // that the second stage goes on with the same response.
                         res.set("X-Stage", "first");
                         if (req.body() == "cached") {
                           res.body() = "at once";
                           // An empty Next means the response is complete and no second stage is
                           // needed.
                           return {};
                         }
                         if (req.body() == "fail first") throw std::runtime_error("first stage");
                         // Holds the request by reference, which relies on it staying alive until
                         // the second stage has run.
                         return {[&req](http::Response rest, const http::Reply& reply) {
                           if (req.body() == "fail later") throw std::runtime_error("second stage");
                           rest.body() = "finished " + req.body();
                           reply(std::move(rest));
                         }};
                       });
  // With its only worker blocked, the server can answer "cached" from the first stage alone, while
  // "stored" has to wait.
  Start(http::ServerOptions{.io_threads = 1, .workers = 1});

  Client slow(Port());
  slow.Send(Client::Request(verb::post, "/slow"));
  entered.get_future().wait();

  Client client(Port());
  const http::Response at_once = client.Do(verb::post, "/staged", "cached");
  EXPECT_EQ(at_once.body(), "at once");
  EXPECT_EQ(at_once["X-Stage"], "first");
  Client waiting(Port());
  // Its answer is not read yet: the second stage needs the worker, so a blocking read before the
  // release below would never return.
  waiting.Send(Client::Request(verb::post, "/staged", "stored"));

  release.count_down();
  EXPECT_EQ(slow.Receive().result(), Status::ok);
  const http::Response finished = waiting.Receive();
  EXPECT_EQ(finished.body(), "finished stored");
  EXPECT_EQ(finished["X-Stage"], "first");
  // Both failures go over the same connection, and the request after them shows that a 500 does
  // not close it.
  for (const char* body : {"fail first", "fail later"}) {
    EXPECT_EQ(client.Do(verb::post, "/staged", body).result(), Status::internal_server_error) << body;
  }
  EXPECT_EQ(client.Do(verb::post, "/staged", "cached").body(), "at once");
}

// The rest of a request's work may answer later from a thread of its own (a
// peer's answer arriving): only the first answer counts, a failure after it
// changes nothing, a reply dropped uncalled closes the connection, and the
// server does not stop while an answer is still owed.
TEST_F(ServerTest, DeferredAnswersComeFromAnyThreadOnce) {
  // Guards owed, which the server's thread fills and the test's thread empties.
  std::mutex mu;
  std::vector<std::pair<std::string, http::Reply>> owed;
  std::condition_variable arrived;
  router_.HandleStaged("/deferred", [&](const base::Context&, const http::Request& req, http::Response&) {
    return http::Next{[&](http::Response res, http::Reply reply) {
                        if (req.body() == "fail after") {
                          // Answers first and throws afterwards: the client must get "kept" and
                          // not a 500.
                          res.body() = "kept";
                          reply(std::move(res));
                          throw std::runtime_error("after the answer");
                        }
                        std::lock_guard lock(mu);
                        // Returning with the reply stored leaves the request open; the client gets
                        // nothing until someone calls or drops it.
                        owed.emplace_back(req.body(), std::move(reply));
                        arrived.notify_all();
                      },
                      http::Dispatch::Inline};
  });
  Start(http::ServerOptions{.io_threads = 1, .workers = 1});
  // The owed reply of the request with body, once the handler has kept it.
  auto take = [&](const std::string& body) {
    std::unique_lock lock(mu);
    http::Reply reply;
    // The predicate covers a request that arrived before the wait began as well as spurious
    // wake-ups. The time limit turns a request that never arrives into a failure instead of a
    // hang.
    EXPECT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] {
      return std::any_of(owed.begin(), owed.end(), [&](const auto& item) { return item.first == body; });
    }));
    for (auto& item : owed) {
      // Clears the stored reply while handing it out. If the list kept one, dropping the returned
      // reply would not release the last hold on it, and the connection would stay open.
      if (item.first == body) reply = std::exchange(item.second, nullptr);
    }
    return reply;
  };
  auto answer = [](const std::string& body) {
    http::Response res;
    res.body() = body;
    return res;
  };

  Client client(Port());
  client.Send(Client::Request(verb::post, "/deferred", "twice"));
  http::Reply twice = take("twice");
  // Joined before the client reads, so both calls have been made by then. Were the second one sent
  // too, the next request on this connection would read "second" as its answer.
  std::thread([&] {
    twice(answer("first"));
    twice(answer("second"));
  }).join();
  EXPECT_EQ(client.Receive().body(), "first");

  EXPECT_EQ(client.Do(verb::post, "/deferred", "fail after").body(), "kept");

  client.Send(Client::Request(verb::post, "/deferred", "dropped"));
  // Destroys the reply without calling it.
  take("dropped") = nullptr;
  EXPECT_TRUE(client.ClosedByServer());

  // The previous connection was closed by the dropped reply, so a new one is needed.
  Client last(Port());
  last.Send(Client::Request(verb::post, "/deferred", "at stop"));
  http::Reply at_stop = take("at stop");
  // Stop() blocks while a reply is owed, so it runs on its own thread and leaves this one free to
  // answer.
  auto stopped = std::async(std::launch::async, [&] { server_->Stop(); });
  // Still waiting after 200 ms, since at_stop has been neither called nor dropped.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  at_stop(answer("late"));
  // Lets go of the reply as well, so nothing here keeps the request open while Stop() finishes.
  at_stop = nullptr;
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

TEST_F(ServerTest, IdleKeepAliveConnectionsHoldNoWorker) {
  router_.Handle("/work", reply("done"));
  Start(http::ServerOptions{.io_threads = 1, .workers = 1});

  Client idle(Port());
  EXPECT_EQ(idle.Do(verb::get, "/work").body(), "done");
  // idle stays open; with a single worker the next connection must still be served.
  Client next(Port());
  EXPECT_EQ(next.Do(verb::get, "/work").body(), "done");
  // The first connection still works after the other was served, so the server did not close it to
  // free the worker.
  EXPECT_EQ(idle.Do(verb::get, "/work").body(), "done");
}

TEST_F(ServerTest, KeepAliveFollowsTheRequest) {
  router_.Handle("/ping", reply("pong"));
  Start();

  Client persistent(Port());
  // Repeating on one connection proves that it really stays open, beyond what the response fields
  // say.
  for (int i = 0; i < 3; ++i) {
    http::Response res = persistent.Do(verb::get, "/ping");
    EXPECT_EQ(res.body(), "pong");
    EXPECT_TRUE(res.keep_alive());
  }

  Client closing(Port());
  http::Request req = Client::Request(verb::get, "/ping");
  // HTTP/1.1 connections persist by default, so this adds "Connection: close" to the request.
  req.keep_alive(false);
  closing.Send(req);
  EXPECT_FALSE(closing.Receive().keep_alive());
  EXPECT_TRUE(closing.ClosedByServer());

  Client old(Port());
  // HTTP/1.0 closes after the answer unless the client asks otherwise, and it does not require a
  // Host field.
  old.SendRaw("GET /ping HTTP/1.0\r\n\r\n");
  http::Response res = old.Receive();
  EXPECT_EQ(res.version(), 10);
  EXPECT_EQ(res.body(), "pong");
  EXPECT_TRUE(old.ClosedByServer());
}

TEST_F(ServerTest, HeadAnswersWithoutBody) {
  router_.Handle("/health", reply("healthy"));
  Start();
  Client client(Port());

  client.Send(Client::Request(verb::head, "/health"));
  http::Response head = client.ReceiveHead();
  // The length is that of the body a GET would return: "healthy" is 7 bytes.
  EXPECT_EQ(head[field::content_length], "7");
  // Had the body been sent, it would be read as the next response.
  EXPECT_EQ(client.Do(verb::get, "/health").body(), "healthy");
}

TEST_F(ServerTest, UnreadableRequestsAreRefusedAndClosed) {
  router_.Handle("/ParkInfoPay", reply("ok"));
  // Small limits, so that each can be crossed on its own with short requests.
  Start(http::ServerOptions{.header_limit = 512, .field_limit = 128, .body_limit = 16});

  // Five lines within the line limit, together beyond the header limit.
  std::string padding;
  // Each line is 8 bytes of name and separator, 100 of value and 2 of line end: 110, below the
  // field limit of 128. Five of them make 550, above the header limit of 512.
  for (int i = 0; i < 5; ++i) padding += "X-Pad" + std::to_string(i) + ": " + std::string(100, 'x') + "\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    Status status;
  };
  // Each oversized case breaks its limit narrowly: a 17-byte body against 16, and a field line of
  // 7 + 125 = 132 bytes against 128.
  const Case cases[] = {
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", Status::bad_request},
      {"body too large", "POST /ParkInfoPay HTTP/1.1\r\nContent-Length: 17\r\n\r\n01234567890123456",
       Status::payload_too_large},
      {"fields too large", "GET /ParkInfoPay HTTP/1.1\r\n" + padding + "\r\n", Status::request_header_fields_too_large},
      {"field line too large", "GET /ParkInfoPay HTTP/1.1\r\nX-Pad: " + std::string(125, 'x') + "\r\n\r\n",
       Status::request_header_fields_too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case, because the server closes the one it refused.
    Client client(Port());
    client.SendRaw(c.bytes);
    http::Response res = client.Receive();
    EXPECT_EQ(res.result(), c.status);
    EXPECT_FALSE(res.keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
  Client fine(Port());
  // Exactly at the body limit of 16, which is still accepted.
  http::Request within = Client::Request(verb::post, "/ParkInfoPay", std::string(16, 'x'));
  within.set("X-Pad", std::string(120, 'x'));  // "X-Pad: " and the value: 127 bytes
  fine.Send(within);
  EXPECT_EQ(fine.Receive().body(), "ok");
}

TEST_F(ServerTest, FailingHandlerAnswers500AndServingGoesOn) {
  router_.Handle("/broken",
                 [](const base::Context&, const http::Request&, http::Response&) { throw std::runtime_error("boom"); });
  router_.Handle("/ping", reply("pong"));
  Start();
  Client client(Port());

  // The next request uses the same client, so the exception must end neither the connection nor
  // the worker.
  EXPECT_EQ(client.Do(verb::get, "/broken").result(), Status::internal_server_error);
  EXPECT_EQ(client.Do(verb::get, "/ping").body(), "pong");
}

TEST_F(ServerTest, HandlersGetTheServerContext) {
  // The address serves as the key, not the value. Being static, it can be used in the handler
  // without a capture.
  static const int key = 0;
  const base::Context ctx = base::WithValue(base::Background(), &key, std::string("server"));
  http::Router router;
  router.Handle("/ctx", [](const base::Context& c, const http::Request&, http::Response& res) {
    const std::string* value = c.ValueAs<std::string>(&key);
    res.body() = value ? *value : "none";
  });
  // Started by hand because the fixture's Start() passes a plain background context without the
  // value.
  http::Server server(std::move(router));
  ASSERT_EQ(server.Start(ctx, 0), nullptr);
  EXPECT_EQ(Client(server.Port()).Do(verb::get, "/ctx").body(), "server");
}

TEST(ServerStart, FailsWhenThePortIsTaken) {
  // Stays in scope to the end of the test, so its port is still taken when second tries it. The
  // braces keep the line from being read as a function declaration.
  http::Server first{http::Router{}};
  ASSERT_EQ(first.Start(base::Background(), 0), nullptr);

  http::Server second{http::Router{}};
  base::Error err = second.Start(base::Background(), first.Port());
  ASSERT_NE(err, nullptr);
  // Only the fixed part of the message is searched for; the reason after "bind: " comes from the
  // system.
  EXPECT_NE(err->Message().find("listen tcp :" + std::to_string(first.Port()) + ": bind: "), std::string::npos)
      << err->Message();
}

TEST(ServerStart, RejectsPortsOutOfRange) {
  // The values just outside 0 to 65535. Zero itself is valid and asks for a free port.
  for (int port : {-1, 65536}) {
    http::Server server{http::Router{}};
    EXPECT_NE(server.Start(base::Background(), port), nullptr) << port;
  }
}

TEST(ReplyError, WritesPlainTextLine) {
  http::Response res;
  // Set beforehand to show that ReplyError replaces a type chosen earlier.
  res.set(field::content_type, "text/xml");
  http::ReplyError(res, Status::bad_request, "bad request");
  EXPECT_EQ(res.result(), Status::bad_request);
  // The line end is added by ReplyError, not by the caller.
  EXPECT_EQ(res.body(), "bad request\n");
  EXPECT_EQ(res[field::content_type], "text/plain; charset=utf-8");
}

TEST(DumpRequest, WritesRequestLineFieldsBlankLineAndBody) {
  http::Request req{verb::post, "/ParkInfoPay?x=1", 11};
  req.set(field::host, "gate:8080");
  req.set(field::content_type, "text/xml");
  req.body() = "<Request/>";
  // Adds the Content-Length field that the dump below expects, after the two set by hand.
  req.prepare_payload();

  // Fields appear in the order they were set, and the length of 10 is that of "<Request/>". No
  // line end is added after the body.
  EXPECT_EQ(http::DumpRequest(req),
            "POST /ParkInfoPay?x=1 HTTP/1.1\r\n"
            "Host: gate:8080\r\n"
            "Content-Type: text/xml\r\n"
            "Content-Length: 10\r\n"
            "\r\n"
            "<Request/>");
}

}  // namespace
