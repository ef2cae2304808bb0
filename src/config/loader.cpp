#include "config/loader.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "model/errors.h"

namespace options {

Options Apply(const std::vector<Setter>& setters) {
  Options o;
  for (const auto& set : setters) set(o);
  return o;
}

Setter WithParking(std::shared_ptr<config::Parking> parking) {
  return [parking](Options& o) { o.Parking = parking; };
}
Setter WithQueue(std::shared_ptr<queue::Queuer> queue) {
  return [queue](Options& o) { o.Queue = queue; };
}
Setter WithStorage(std::shared_ptr<storage::Storager> storage) {
  return [storage](Options& o) { o.Storage = storage; };
}
Setter WithServiceURL(std::string url) {
  return [url](Options& o) { o.ServiceURL = url; };
}
Setter WithEndpointURL(std::string url) {
  return [url](Options& o) { o.EndpointURL = url; };
}
Setter WithParkingURL(std::string url) {
  return [url](Options& o) { o.ParkingURL = url; };
}
Setter WithWatchChannel(storage::WatcherQueue channel) {
  return [channel](Options& o) { o.WatchChannel = channel; };
}
Setter WithBillingTimeout(base::Duration timeout) {
  return [timeout](Options& o) { o.BillingTimeout = timeout; };
}

}  // namespace options

namespace config {
namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kStorageScheme = "storage://";

// "open x: no such file or directory", in the lower case of system error texts.
base::Error FileError(const char* op, const std::string& path) {
  std::string text = std::strerror(errno);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::NewError(std::string(op) + " " + path + ": " + text);
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(FileError("open", path));
  std::ostringstream data;
  data << in.rdbuf();
  if (in.bad()) return base::Fail(FileError("read", path));
  return data.str();
}

}  // namespace

base::Result<std::string> LoadDataFromURI(const base::Context& ctx, const std::string& url,
                                          const std::vector<options::Setter>& setters) {
  options::Options o = options::Apply(setters);
  if (url.size() > 6 && url.starts_with(kFileScheme)) {
    return ReadFile(url.substr(kFileScheme.size()));
  }
  if (url.size() > 9 && url.starts_with(kStorageScheme)) {
    if (!o.Storage) return base::Fail(errors::ErrInvalidStorageConnect);
    std::string key = url.substr(kStorageScheme.size());
    o.Storage->RegisterWatcher(ctx, key, o.WatchChannel);
    return o.Storage->Get(ctx, key);
  }
  return base::Fail(errors::ErrWrongURLForLoadData);
}

}  // namespace config
