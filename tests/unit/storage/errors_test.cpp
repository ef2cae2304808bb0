// The storage's error values: exact texts, compared by identity.
#include "storage/errors.h"

#include <gtest/gtest.h>

#include "support/error_values.h"

namespace storage {
namespace {

// The texts are compared with their letter case, so rewording one of these messages needs the same
// change here. The client text ends in upper-case "ID" while the card and session texts end in
// lower-case "id", and making them alike would change the tested values.
TEST(StorageErrorsTest, TextsAndIdentity) {
  const testsupport::ErrorValue values[] = {
      {ErrInvalidConfiguration, "storage: invalid configuration"},
      {ErrDataNotFound, "storage: data not found"},
      {ErrInvalidData, "storage: invalid data"},
      {ErrInvalidGroupType, "storage: invalid group type"},
      {ErrInvalidCardID, "storage: invalid card id"},
      {ErrInvalidSessionID, "storage: invalid session id"},
      {ErrInvalidClientID, "storage: invalid client ID"},
      {ErrInvalidClientCard, "storage: invalid client card"},
      {ErrClientAlreadyExists, "storage: client already exists"},
      {ErrClientIdentificatorNotUnique, "storage: client identificator not unique"},
  };
  testsupport::ExpectErrorValues(values);
}

}  // namespace
}  // namespace storage
