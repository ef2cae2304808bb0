// Batch reads: the keys are listed once, then their values are read one MGET
// per page and handed over one page ahead of the consumer at most.
#include <algorithm>

#include "redisstore/primitives.h"

namespace redisstore {

template <class T>
base::Result<storage::Batch<T>> Backend::batch(const base::Context& ctx, const std::string& redis_prefix, int64_t size,
                                               bool skip_undecodable) {
  auto names = keys(ctx, redis_prefix);
  if (!names) return base::Fail(names.error());
  storage::Batch<T> out;
  out.Count = static_cast<int64_t>(names->size());
  if (names->empty()) return out;
  const size_t page_size = static_cast<size_t>(std::max<int64_t>(size, 1));
  base::Chan<storage::Page<T>> stream(1);
  out.Stream = stream;

  tasks_.Spawn(ctx, [this, redis_prefix, names = std::move(*names), page_size, skip_undecodable,
                     stream](const base::Context& task_ctx) {
    for (size_t i = 0; i < names.size(); i += page_size) {
      std::vector<std::string> full_keys;
      for (size_t j = i; j < std::min(i + page_size, names.size()); ++j) full_keys.push_back(redis_prefix + names[j]);
      auto values = mget(task_ctx, full_keys);
      if (!values) break;
      storage::Page<T> page;
      bool undecodable = false;
      for (const auto& value : *values) {
        if (!value) continue;  // gone since the listing
        auto record = json::UnmarshalShared<T>(*value);
        if (record) {
          page.Records.push_back(std::move(*record));
        } else if (!skip_undecodable) {
          undecodable = true;
          break;
        }
      }
      if (undecodable || !stream.Send(task_ctx, std::move(page))) break;
    }
    stream.Close();
  });
  return out;
}

base::Result<storage::Batch<model::Session>> Backend::GetSessionsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Session>(ctx, RedisKey(storage::SessionsPrefix), size, true);
}

base::Result<storage::Batch<model::Card>> Backend::GetCardsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Card>(ctx, RedisKey(storage::CardsPrefix), size, false);
}

base::Result<storage::Batch<model::Car>> Backend::GetCarsBatch(const base::Context& ctx, int64_t size) {
  return batch<model::Car>(ctx, RedisKey(storage::CarsPrefix), size, false);
}

}  // namespace redisstore
