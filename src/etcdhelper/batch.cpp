// Batch reads: large collections are listed by key only, then read range by
// range and handed over in lists, one list ahead of the consumer at most.
#include "clog/clog.h"
#include "etcdhelper/etcd.h"
#include "etcdhelper/primitives.h"

namespace etcdhelper {

namespace {

// Reads the records whose keys lie from prefix + from (included) to prefix + to
// (excluded): `each` gets every key and value straight from the response (see
// Client::Scan).
base::Error readRange(const base::Context& ctx, Client& con, std::string_view prefix, const std::string& from,
                      const std::string& to, const std::function<void(std::string_view, std::string_view)>& each) {
  // With prefix "p/", from "a" and to "c", this reads "p/a" and "p/b" but not "p/c".
  std::string first(prefix);
  first += from;
  RangeOptions options;
  options.range_end = prefix;
  options.range_end += to;
  return con.Scan(ctx, first, options, each);
}

}  // namespace

// Count is the number of keys listed at the start. Records may appear, vanish or fail to decode
// before their range is read, so the lists can add up to a different number. The names must come
// in key order, since each range is given only by its two ends.
template <class T, class RangeRead>
base::Result<storage::Batch<T>> Backend::batch(const base::Context& ctx, std::string_view prefix, int64_t size,
                                               RangeRead range_read) {
  using List = typename storage::Batch<T>::List;
  auto names = Keys(ctx, std::string(prefix));
  if (!names) return base::Fail(names.error());
  storage::Batch<T> out;
  out.Count = static_cast<int64_t>(names->size());
  // No stream is set here, so the consumer has to look at Count first.
  if (names->empty()) return out;
  // A step of zero would keep the loop below on the same index forever.
  size = std::max<int64_t>(size, 1);
  base::Chan<List> stream(1);
  out.Stream = stream;

  // Null when the record cannot be read or decoded; callers leave it out and carry on. The prefix
  // is copied because the task uses it after batch has returned.
  auto read_one = [this, key_prefix = std::string(prefix)](const base::Context& c, const std::string& name) {
    std::shared_ptr<T> record;
    auto value = Get(c, key_prefix + name);
    if (value) {
      if (auto decoded = decodeNew<T>(*value)) record = *decoded;
    }
    return record;
  };

  // Needs no task: the channel has room for one list, so Send does not wait for a consumer. The
  // list is sent even when it is empty.
  if (names->size() == 1) {
    List list;
    if (auto record = read_one(ctx, names->front())) list.push_back(record);
    stream.Send(ctx, std::move(list));
    stream.Close();
    return out;
  }

  // The task outlasts this call, so it holds its own names and channel handle; the Backend behind
  // this must outlive it.
  spawn(ctx, [this, names = std::move(*names), size, stream, read_one, range_read](const base::Context& task_ctx) {
    const int64_t n = static_cast<int64_t>(names.size());
    for (int64_t i = 0; i < n; i += size) {
      int64_t j = i + size;
      std::shared_ptr<T> last;
      // A range excludes its end, and after the last name there is none to serve as the end, so
      // that record is read by itself. Five names with size 2 give [0,2), [2,4) and then name 4
      // alone; four names give [0,2) and then [2,3) plus name 3.
      const bool is_last = j >= n;
      if (is_last) {
        j = n - 1;
        last = read_one(task_ctx, names[j]);
      }
      List list;
      // A last batch of one record has an empty range: nothing to range-read,
      // and asking would end the stream before the record is delivered.
      if (i < j) {
        auto records = range_read(task_ctx, names[i], names[j]);
        // The error is not passed on: the consumer just sees the stream close early, and a last
        // record already read is dropped.
        if (!records) break;
        list = std::move(*records);
      }
      if (last) list.push_back(last);
      if (!stream.Send(task_ctx, std::move(list))) break;
    }
    // Reached from every exit of the loop, so a consumer waiting for the next list is released.
    stream.Close();
  });
  return out;
}

base::Result<storage::Batch<model::Card>> Backend::GetCardsBatch(const base::Context& ctx, int64_t size) {
  // The range readers take names without the prefix and add it themselves.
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

// Values that do not decode are skipped silently, and an empty range is an empty result, not an
// error, so a batch of cards goes on past both.
base::Result<std::vector<std::shared_ptr<model::Card>>> Backend::GetCardsRange(const base::Context& ctx,
                                                                               const std::string& from,
                                                                               const std::string& to) {
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  std::vector<std::shared_ptr<model::Card>> cards;
  auto err = readRange(
      req.ctx(), **con, storage::CardsPrefix, from, to, [&](std::string_view, std::string_view value) {
        if (auto card = decodeNew<model::Card>(value)) cards.push_back(*card);
      });
  if (err) return base::Fail(err);
  return cards;
}

base::Result<std::vector<std::shared_ptr<model::Session>>> Backend::getSessionsRange(const base::Context& ctx,
                                                                                     const std::string& from,
                                                                                     const std::string& to) {
  auto log = clog::Entry(ctx).WithField("func", "etcdhelper.getSessionsRange");
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  size_t found = 0;
  std::vector<std::shared_ptr<model::Session>> sessions;
  auto err = readRange(
      req.ctx(), **con, storage::SessionsPrefix, from, to, [&](std::string_view key, std::string_view value) {
        // Counted before decoding, so a range holding only undecodable values yields an empty
        // list, while ErrDataNotFound is kept for a range with no keys.
        ++found;
        auto session = decodeNew<model::Session>(value);
        if (!session) {
          log.Errorf("unmarshal data [%s] error: %s", std::string(key), session.error());
          return;
        }
        sessions.push_back(*session);
      });
  if (err) return base::Fail(err);
  if (found == 0) return base::Fail(storage::ErrDataNotFound);
  return sessions;
}

// Stricter than the card and session readers: one value that does not decode fails the whole
// range, and a batch of cars then ends there.
base::Result<std::vector<std::shared_ptr<model::Car>>> Backend::GetCarsRange(const base::Context& ctx,
                                                                             const std::string& from,
                                                                             const std::string& to) {
  auto con = connect(ctx);
  if (!con) return base::Fail(con.error());
  auto req = request(ctx);
  size_t found = 0;
  base::Error failed;  // the first value that does not decode ends the read
  std::vector<std::shared_ptr<model::Car>> cars;
  auto err = readRange(
      req.ctx(), **con, storage::CarsPrefix, from, to, [&](std::string_view, std::string_view value) {
        ++found;
        // The callback has no way to stop the scan, so the remaining values are only counted.
        if (failed) return;
        auto car = decodeNew<model::Car>(value);
        if (!car) {
          failed = car.error();
          return;
        }
        cars.push_back(*car);
      });
  // A failed read is reported ahead of the other outcomes, because found and failed may then
  // reflect only part of the range.
  if (err) return base::Fail(err);
  if (found == 0) return base::Fail(storage::ErrDataNotFound);
  if (failed) return base::Fail(failed);
  return cars;
}

}  // namespace etcdhelper
