// The queue's error values: exact texts, compared by identity.
#include "queue/errors.h"

#include <gtest/gtest.h>

#include "support/error_values.h"

namespace queue {
namespace {

TEST(QueueErrorsTest, TextsAndIdentity) {
  const testsupport::ErrorValue values[] = {
      {ErrInvalidQueueConfiguration, "queue: invalid configuration"},
      {ErrInvalidQueueScheme, "invalid queue scheme"},
  };
  testsupport::ExpectErrorValues(values);
}

}  // namespace
}  // namespace queue
