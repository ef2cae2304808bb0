#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

struct UrlCase {
  const char* text;
  const char* scheme;
  const char* user;
  const char* password;
  bool has_password;
  const char* host;
  const char* path;
  const char* raw_query;
};

// Expected fields are what Go's url.Parse gives.
const UrlCase kUrls[] = {
    {"etcd://127.0.0.1:2379,127.0.0.2:2379/?dial_timeout=1s&a=1&a=2", "etcd", "", "", false,
     "127.0.0.1:2379,127.0.0.2:2379", "/", "dial_timeout=1s&a=1&a=2"},
    {"nats://127.0.0.1:4222?request_timeout=2s", "nats", "", "", false, "127.0.0.1:4222", "", "request_timeout=2s"},
    {"redis://user:pass@host:6379/0?x=y", "redis", "user", "pass", true, "host:6379", "/0", "x=y"},
    {"redis://:secret@host:6379", "redis", "", "secret", true, "host:6379", "", ""},
    {"redis://user@host", "redis", "user", "", false, "host", "", ""},
    {"redis://us%40er:p%3Ass@host/", "redis", "us@er", "p:ss", true, "host", "/", ""},
    {"redis://a@b:c@host/", "redis", "a@b", "c", true, "host", "/", ""},
    {"file:///etc/tellora/config.yaml", "file", "", "", false, "", "/etc/tellora/config.yaml", ""},
    {"file://./relative.yaml", "file", "", "", false, ".", "/relative.yaml", ""},
    {"storage:///config/tellora", "storage", "", "", false, "", "/config/tellora", ""},
    {"storage://config/tellora", "storage", "", "", false, "config", "/tellora", ""},
    {"http://h/a%20b+c?q=a+b%21", "http", "", "", false, "h", "/a b+c", "q=a+b%21"},
    {"http://h/x#frag", "http", "", "", false, "h", "/x", ""},
    {"HTTP://h", "HTTP", "", "", false, "h", "", ""},
    {"s3+https://h", "s3+https", "", "", false, "h", "", ""},
    {"postgres://[::1]:5432/db", "postgres", "", "", false, "[::1]:5432", "/db", ""},
};

TEST(ParseURL, Table) {
  for (const auto& c : kUrls) {
    auto u = ParseURL(c.text);
    ASSERT_TRUE(u.has_value()) << c.text << ": " << ErrorText(u.error());
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->user, c.user) << c.text;
    EXPECT_EQ(u->password, c.password) << c.text;
    EXPECT_EQ(u->has_password, c.has_password) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.raw_query) << c.text;
  }
}

TEST(ParseURL, HostsAndQuery) {
  auto u = ParseURL("etcd://127.0.0.1:2379,127.0.0.2:2379/?dial_timeout=1s&a=1&a=2");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Hosts(), (std::vector<std::string>{"127.0.0.1:2379", "127.0.0.2:2379"}));
  EXPECT_EQ(u->query.Get("dial_timeout"), "1s");
  EXPECT_EQ(u->query.Get("a"), "1");  // first value wins
  EXPECT_EQ(u->query.Values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(u->query.Has("a"));
  EXPECT_FALSE(u->query.Has("b"));
  EXPECT_EQ(u->query.Get("b"), "");

  auto one = ParseURL("nats://127.0.0.1:4222?request_timeout=2s");
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->Hosts(), (std::vector<std::string>{"127.0.0.1:4222"}));
  EXPECT_EQ(one->query.Get("request_timeout"), "2s");

  auto none = ParseURL("storage:///config/tellora");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Hosts().empty());

  auto spaced = ParseURL("http://h/?q=a+b%21");
  ASSERT_TRUE(spaced.has_value());
  EXPECT_EQ(spaced->query.Get("q"), "a b!");
}

TEST(ParseURL, Errors) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%2", R"(parse "http://h/%2": invalid URL escape "%2")"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"/just/a/path", R"(parse "/just/a/path": missing protocol scheme)"},
      {"", R"(parse "": missing protocol scheme)"},
      {"http://h:port/", R"(parse "http://h:port/": invalid port ":port" after host)"},
      {"http://h/\n", R"(parse "http://h/\n": net/url: invalid control character in URL)"},
      // The quoted text goes to logs: its password is masked.
      {"etcd://u:secret@h:port/", R"(parse "etcd://u:xxxxx@h:port/": invalid port ":port" after host)"},
      {"1etcd://u:secret@h/", R"(parse "1etcd://u:xxxxx@h/": missing protocol scheme)"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.text);
    ASSERT_FALSE(u.has_value()) << c.text;
    EXPECT_EQ(ErrorText(u.error()), c.error);
  }
}

TEST(Redacted, HidesOnlyThePassword) {
  struct Case {
    const char* text;
    const char* redacted;
  };
  const Case cases[] = {
      {"etcd://user:secret@host:2379/x?dial_timeout=1s", "etcd://user:xxxxx@host:2379/x?dial_timeout=1s"},
      {"etcd://user:secret@h1:2379,h2:2379", "etcd://user:xxxxx@h1:2379,h2:2379"},
      {"redis://:secret@host:6379/0", "redis://:xxxxx@host:6379/0"},
      {"nats://user:@host:4222", "nats://user:xxxxx@host:4222"},
      {"http://user:secret@host:3100/loki/api/v1/push", "http://user:xxxxx@host:3100/loki/api/v1/push"},
      // Written as in the text: escapes and the last '@' ends the user part.
      {"redis://us%40er:p%3As%2Fs@host/", "redis://us%40er:xxxxx@host/"},
      {"redis://user:p@ss:w0rd@host/", "redis://user:xxxxx@host/"},
      // Nothing to hide.
      {"etcd://host:2379/", "etcd://host:2379/"},
      {"etcd://user@host:2379/", "etcd://user@host:2379/"},
      {"grpc://billing:9000", "grpc://billing:9000"},
      {"file:///etc/tellora/config.yaml", "file:///etc/tellora/config.yaml"},
      {"", ""},
      // Addresses without a scheme read as the host part.
      {"graylog:12201", "graylog:12201"},
      {"127.0.0.1:4222", "127.0.0.1:4222"},
      {"user:secret@graylog:12201", "user:xxxxx@graylog:12201"},
      {"user@graylog:12201", "user@graylog:12201"},
      // Not a URL: left as it is, but for a password it may carry.
      {"etcd://host/%zz", "etcd://host/%zz"},
      {"etcd://host:port/", "etcd://host:port/"},
      {"just some text", "just some text"},
      {"etcd://user:secret@host:port/", "etcd://user:xxxxx@host:port/"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.text), c.redacted) << c.text;
}

TEST(Query, Parse) {
  auto q = Query::Parse("a=1&b=x%20y&a=3&empty=&flag&&c=%2B+");
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->Get("a"), "1");
  EXPECT_EQ(q->Get("b"), "x y");
  EXPECT_EQ(q->Get("c"), "+ ");
  EXPECT_TRUE(q->Has("empty"));
  EXPECT_TRUE(q->Has("flag"));
  EXPECT_EQ(q->Items().size(), 6u);
  EXPECT_EQ(q->Items()[0], (std::pair<std::string, std::string>{"a", "1"}));

  auto bad = Query::Parse("a=%zz");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(ErrorText(bad.error()), R"(invalid URL escape "%zz")");
  auto semi = Query::Parse("a=1;b=2");
  ASSERT_FALSE(semi.has_value());
  EXPECT_EQ(ErrorText(semi.error()), "invalid semicolon separator in query");
  EXPECT_TRUE(Query::Parse("")->Items().empty());
}

}  // namespace
}  // namespace base
