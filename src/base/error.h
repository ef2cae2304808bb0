#pragma once
// Errors are values: a shared pointer to an immutable error. Fixed error values
// (storage::ErrDataNotFound, ...) are made once and compared by identity.
#include <expected>
#include <memory>
#include <string>

namespace base {

class ErrorValue {
 public:
  ErrorValue(std::string message, std::shared_ptr<const ErrorValue> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  // The full text of the error, as it is printed with %s.
  const std::string& Message() const { return message_; }
  // The wrapped error, if any (what Go calls the %w operand).
  const std::shared_ptr<const ErrorValue>& Cause() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorValue> cause_;
};

// Null means success.
using Error = std::shared_ptr<const ErrorValue>;

template <class T>
using Result = std::expected<T, Error>;

// A new error with this text.
Error NewError(std::string message);
// A new error with this full text that wraps cause (Is(result, cause) holds).
Error WrapError(std::string message, Error cause);
// True when err is target or wraps it, at any depth.
bool Is(const Error& err, const Error& target);
// The error's text, or "<nil>" for success.
std::string ErrorText(const Error& err);

// What the exception being handled says; call it only inside a catch block.
std::string CurrentExceptionText();

// Shorthand for returning a failed Result.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace base
