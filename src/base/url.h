#pragma once
// URLs of storages, queues and configuration documents. The host part may hold
// several comma-separated host:port pairs ("etcd://h1:2379,h2:2379/").
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

class Query {
 public:
  // "a=1&b=2&a=3", percent-decoded, '+' as space. Errors like Go's net/url:
  //   invalid URL escape "%zz"
  static Result<Query> Parse(std::string_view raw);

  // First value of key, or "" when absent (the first value wins for repeated keys).
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  const std::vector<std::pair<std::string, std::string>>& Items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

struct URL {
  std::string scheme;    // as written (callers lower-case it where they need to)
  std::string user;      // percent-decoded
  std::string password;  // percent-decoded
  bool has_password = false;
  std::string host;  // "h1:2379,h2:2379", as written
  std::string path;  // percent-decoded, "" when absent
  std::string raw_query;
  Query query;

  // The host part split at commas.
  std::vector<std::string> Hosts() const;
};

// Accepts "scheme://[user[:password]@]host[/path][?query]" and also forms
// without a host ("file:///etc/x.yaml", "storage:///config/x"). Errors are texts
// like Go's: parse "%s": missing protocol scheme / invalid URL escape "%zz".
Result<URL> ParseURL(std::string_view text);

// The text with the password of its user part replaced by "xxxxx", for logs and
// error texts ("etcd://user:xxxxx@host:2379/x"). An address without a scheme
// ("user:pw@host:4222") is read as the host part. A text that is no URL keeps
// everything but a "user:password@" part it may have.
std::string Redacted(std::string_view text);

}  // namespace base
