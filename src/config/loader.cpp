/*
 * Picks a document's source by the scheme of its URL: the rest of a file URL is a path read whole
 * from disk, the rest of a storage URL is a key asked of the given store. A URL with another
 * scheme is refused. Failures come back as error values.
 */
#include "config/loader.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace config {

const base::Error ErrInvalidStorageConnect = base::NewError("helper: invalid storage connect");
const base::Error ErrWrongURLForLoadData = base::NewError("helper: wrong url for load data");

namespace {

constexpr std::string_view kFileScheme = "file://";
constexpr std::string_view kStorageScheme = "storage://";

// "open x: no such file or directory", in the lower case of system error texts.
base::Error FileError(const char* op, const std::string& path) {
  // errno is read first, since later library calls may overwrite it.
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

base::Result<std::string> LoadDataFromURI(const base::Context& ctx, const std::string& url, storage::Storager* store,
                                          std::optional<storage::WatcherQueue> changes) {
  if (url.size() > 6 && url.starts_with(kFileScheme)) {
    return ReadFile(url.substr(kFileScheme.size()));
  }
  if (url.size() > 9 && url.starts_with(kStorageScheme)) {
    if (!store) return base::Fail(ErrInvalidStorageConnect);
    std::string key = url.substr(kStorageScheme.size());
    // Registered first so that a change made between the two calls falls under the watch.
    store->RegisterWatcher(ctx, key, std::move(changes));
    return store->Get(ctx, key);
  }
  return base::Fail(ErrWrongURLForLoadData);
}

}  // namespace config
