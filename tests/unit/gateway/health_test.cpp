/*
 * Fetches the health document through a real server on the loopback address, checks its JSON
 * encoding with a fixed start time, and checks which context a wrapped handler receives.
 */
#include "gateway/health.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <regex>
#include <string>

#include "gateway/handler_context.h"
#include "http/server.h"
#include "json/encode.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Sends one blocking HTTP/1.1 request (the 11) on a connection of its own. No error codes are
// passed, so Boost throws on a failure and the test fails.
http::Response get(uint16_t port, const std::string& target) {
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::address_v4::loopback(), port});
  http::Request req{beast::http::verb::get, target, 11};
  req.set(beast::http::field::host, "localhost");
  beast::http::write(socket, req);
  beast::flat_buffer buffer;
  http::Response res;
  beast::http::read(socket, buffer, res);
  return res;
}

TEST(Health, ServesTheDocumentAtHealth) {
  http::Router router;
  router.Handle("/health", gateway::Health("gw-1", "1.8.4-test"), http::Dispatch::Inline);
  http::Server server(std::move(router));
  // Port 0 lets the system choose a free port, so the test asks for Port() only after Start.
  ASSERT_EQ(server.Start(base::Background(), 0), nullptr);

  http::Response res = get(server.Port(), "/health");
  EXPECT_EQ(res.result(), http::Status::ok);
  EXPECT_EQ(res[beast::http::field::content_type], "text/plain; charset=utf-8");

  // The matches point into res.body(), so res has to outlive them. regex_match must cover the
  // whole body, which rules out extra or reordered keys.
  std::smatch m;
  const std::regex document(R"re(\{"service":"gw-1","status":"OK","version":"([^"]*)","start_at":"([^"]*)"\})re");
  ASSERT_TRUE(std::regex_match(res.body(), m, document)) << res.body();
  EXPECT_EQ(m[1].str(), "1.8.4-test");
  auto start = base::Time::ParseRFC3339(m[2].str());
  ASSERT_TRUE(start.has_value()) << m[2].str();
  EXPECT_EQ(*start, gateway::processStartTime());
  EXPECT_EQ(start->Offset(), base::Time::Now().Offset());
}

TEST(Health, EncodesKeysInOrder) {
  // The 250000000 nanoseconds come out as .25 without trailing zeros, and the offset of 10800
  // seconds as +03:00.
  const base::Time start = base::Time::FromCivil(2024, 3, 9, 14, 5, 7, 250000000, 3 * 3600);
  auto json = json::Marshal(gateway::HealthData{"gw-2", "OK", "1.8.4", start});
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"service":"gw-2","status":"OK","version":"1.8.4","start_at":"2024-03-09T14:05:07.25+03:00"})");
}

TEST(HandlerWithContext, PassesTheGivenContextOn) {
  // The address is the key, not the value 0, so storing and looking up must use the same object.
  static const int key = 0;
  const base::Context service = base::WithValue(base::Background(), &key, std::string("service"));
  std::string seen;
  http::Handler handler =
      gateway::handlerWithContext(service, [&](const base::Context& ctx, const http::Request&, http::Response&) {
        // "none" would show that the Background context of the call had reached the handler
        // instead of service.
        const std::string* value = ctx.ValueAs<std::string>(&key);
        seen = value ? *value : "none";
      });
  http::Request req;
  http::Response res;
  handler(base::Background(), req, res);
  EXPECT_EQ(seen, "service");
}

}  // namespace
