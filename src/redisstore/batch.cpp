// Batch reads: the keys are listed once, then their values are read one MGET
// per page and handed over one page ahead of the consumer at most.
#include <algorithm>

#include "clog/clog.h"
#include "redisstore/primitives.h"

namespace redisstore {

template <class T>
base::Result<storage::Batch<T>> Backend::batch(const base::Context& ctx, const std::string& redis_prefix,
                                               int64_t size) {
  auto names = keys(ctx, redis_prefix);
  if (!names) return base::Fail(names.error());
  storage::Batch<T> out;
  out.Count = static_cast<int64_t>(names->size());
  if (names->empty()) return out;
  const size_t page_size = static_cast<size_t>(std::max<int64_t>(size, 1));
  base::Chan<storage::Page<T>> stream(1);
  out.Stream = stream;

  tasks_.Spawn(ctx, [this, redis_prefix, names = std::move(*names), page_size, stream](const base::Context& task_ctx) {
    for (size_t i = 0; i < names.size(); i += page_size) {
      std::vector<std::string> full_keys;
      for (size_t j = i; j < std::min(i + page_size, names.size()); ++j) full_keys.push_back(redis_prefix + names[j]);
      if (!storage::SendPage(stream, task_ctx, readPage<T>(task_ctx, full_keys))) break;
    }
    stream.Close();
  });
  return out;
}

// A value that does not decode is left out, logged and counted; keys deleted
// since the listing leave the page short.
template <class T>
base::Result<storage::Page<T>> Backend::readPage(const base::Context& ctx, const std::vector<std::string>& full_keys) {
  auto log = clog::Entry(ctx).WithField("func", "redishelper.batch");
  auto values = mget(ctx, full_keys);
  if (!values) return base::Fail(values.error());
  storage::Page<T> page;
  for (size_t i = 0; i < values->size(); ++i) {
    const auto& value = (*values)[i];
    if (value) storage::AddDecoded(page, log, full_keys[i], json::UnmarshalShared<T>(*value));
  }
  return page;
}

base::Result<storage::Batch<model::Session>> Backend::GetSessionsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Session>(ctx, RedisKey(storage::SessionsPrefix), size);
}

base::Result<storage::Batch<model::Card>> Backend::GetCardsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Card>(ctx, RedisKey(storage::CardsPrefix), size);
}

base::Result<storage::Batch<model::Car>> Backend::GetCarsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Car>(ctx, RedisKey(storage::CarsPrefix), size);
}

}  // namespace redisstore
