/*
 * Checks a decoded request against size limits before it is used further. CheckLimits compares the
 * number of payments first, then sends a TextChecker through the same field table that drives the
 * codec, so a field added there is checked without a change here. The result is null when
 * everything fits.
 */
#include "termex/limits.h"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "base/text.h"
#include "termex/fields.h"

namespace termex {
namespace {

// Visits a request's field table and keeps the first text over the limit.
class TextChecker {
 public:
  explicit TextChecker(size_t limit) : limit_(limit) {}

  const base::Error& Err() const { return err_; }

  template <class T>
  void Attr(const char* name, const T& value) {
    Check(name, value);
  }
  template <class T>
  void Elem(const char* name, const T& value, Presence = Presence::Always) {
    Check(name, value);
  }
  template <class T>
  void List(const char* name, const std::vector<T>& list) {
    for (const T& item : list) Check(name, item);
  }
  template <class T>
  void Wrapped(const char* /*wrapper*/, const char* item, const std::vector<T>& list) {
    // Errors name the item element, not its wrapper.
    List(item, list);
  }

 private:
  template <class T>
  void Check(const char* name, const T& value) {
    // The table walk cannot be stopped early, so later fields are skipped here and the first error
    // survives.
    if (err_) return;
    if constexpr (std::is_same_v<T, std::string>) {
      // Bytes count, not characters: with a limit of 10, ten ASCII letters pass, but six two-byte
      // letters make 12 and fail.
      if (value.size() > limit_) {
        err_ = base::NewError(base::Format("%s is %d bytes long, over the limit of %d", name, value.size(), limit_));
      }
    } else if constexpr (std::is_class_v<T>) {
      if constexpr (requires { value.has_value(); }) {
        if (value) Check(name, *value);
      } else {
        // Nested records reuse this checker, so they share its limit and error.
        Describe(*this, value);
      }
    }
  }

  size_t limit_;
  base::Error err_;
};

}  // namespace

base::Error CheckLimits(const Request& req, const Limits& limits) {
  if (const size_t count = req.PaymentsList.Items.size(); count > limits.Payments) {
    return base::NewError(base::Format("%d payments, over the limit of %d", count, limits.Payments));
  }
  TextChecker checker(limits.Text);
  Describe(checker, req);
  return checker.Err();
}

}  // namespace termex
