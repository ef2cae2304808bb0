// Batch reads: large collections are listed by key only, then read range by
// range and handed over in lists, one list ahead of the consumer at most.
#include "clog/clog.h"
#include "etcdstore/etcdstore.h"
#include "etcdstore/primitives.h"

namespace etcdstore {

namespace {

// Reads the records whose keys lie from prefix + from (included) to prefix + to
// (excluded): `each` gets every key and value straight from the response (see
// Client::Scan). The store revision of the read.
base::Result<int64_t> readRange(const base::Context& ctx, etcd::Client& con, std::string_view prefix,
                                const std::string& from, const std::string& to,
                                const std::function<void(std::string_view, std::string_view)>& each) {
  std::string first(prefix);
  first += from;
  etcd::RangeOptions options;
  options.range_end = prefix;
  options.range_end += to;
  return con.Scan(ctx, first, options, each);
}

}  // namespace

template <class T, class RangeRead>
base::Result<storage::Batch<T>> Backend::batch(const base::Context& ctx, std::string_view prefix, int64_t size,
                                               RangeRead range_read) {
  auto names = Keys(ctx, std::string(prefix));
  if (!names) return base::Fail(names.error());
  storage::Batch<T> out;
  out.Count = static_cast<int64_t>(names->size());
  if (names->empty()) return out;
  size = std::max<int64_t>(size, 1);
  base::Chan<storage::Page<T>> stream(1);
  out.Stream = stream;

  tasks_.Spawn(ctx, [names = std::move(*names), size, stream, range_read](const base::Context& task_ctx) {
    const int64_t n = static_cast<int64_t>(names.size());
    for (int64_t i = 0; i < n; i += size) {
      const int64_t j = i + size;
      // The last range ends just after the last name, so that it includes it.
      if (!storage::SendPage(stream, task_ctx,
                             range_read(task_ctx, names[i], j < n ? names[j] : names[n - 1] + '\0'))) {
        break;
      }
    }
    stream.Close();
  });
  return out;
}

base::Result<storage::Batch<model::Card>> Backend::GetCardsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Card>(ctx, storage::CardsPrefix, size,
                            [this](const base::Context& c, const std::string& from, const std::string& to) {
                              return GetCardsRange(c, from, to);
                            });
}

base::Result<storage::Batch<model::Session>> Backend::GetSessionsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Session>(ctx, storage::SessionsPrefix, size,
                               [this](const base::Context& c, const std::string& from, const std::string& to) {
                                 return getSessionsRange(c, from, to);
                               });
}

base::Result<storage::Batch<model::Car>> Backend::GetCarsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Car>(ctx, storage::CarsPrefix, size,
                           [this](const base::Context& c, const std::string& from, const std::string& to) {
                             return GetCarsRange(c, from, to);
                           });
}

// Cards and sessions that do not decode are left out, logged and counted;
// keys deleted since they were listed leave a page short, or empty.
template <class T>
base::Result<storage::Page<T>> Backend::decodedRange(const base::Context& ctx, std::string_view func,
                                                     std::string_view prefix, const std::string& from,
                                                     const std::string& to) {
  auto log = clog::Entry(ctx).WithField("func", std::string(func));
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  storage::Page<T> page;
  auto read = readRange(req.ctx(), **con, prefix, from, to, [&](std::string_view key, std::string_view value) {
    storage::AddDecoded(page, log, key, json::UnmarshalShared<T>(value));
  });
  if (!read) return base::Fail(read.error());
  page.Revision = *read;
  return page;
}

base::Result<storage::Page<model::Card>> Backend::GetCardsRange(const base::Context& ctx, const std::string& from,
                                                                const std::string& to) {
  return decodedRange<model::Card>(ctx, "etcdhelper.GetCardsRange", storage::CardsPrefix, from, to);
}

base::Result<storage::Page<model::Session>> Backend::getSessionsRange(const base::Context& ctx, const std::string& from,
                                                                      const std::string& to) {
  return decodedRange<model::Session>(ctx, "etcdhelper.getSessionsRange", storage::SessionsPrefix, from, to);
}

base::Result<storage::Page<model::Car>> Backend::GetCarsRange(const base::Context& ctx, const std::string& from,
                                                              const std::string& to) {
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  size_t found = 0;
  base::Error failed;  // the first value that does not decode ends the read
  storage::Page<model::Car> page;
  auto read = readRange(req.ctx(), **con, storage::CarsPrefix, from, to, [&](std::string_view, std::string_view value) {
    ++found;
    if (failed) return;
    auto car = json::UnmarshalShared<model::Car>(value);
    if (!car) {
      failed = car.error();
      return;
    }
    page.Records.push_back(*car);
  });
  if (!read) return base::Fail(read.error());
  if (found == 0) return base::Fail(storage::ErrDataNotFound);
  if (failed) return base::Fail(failed);
  page.Revision = *read;
  return page;
}

}  // namespace etcdstore
