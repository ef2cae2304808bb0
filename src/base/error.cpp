/*
 * Builds immutable error values that link to their cause, and searches such chains by pointer
 * identity, so two errors with equal text stay distinct.
 */
#include "base/error.h"

#include <exception>

namespace base {

Error NewError(std::string message) { return std::make_shared<const ErrorValue>(std::move(message), nullptr); }

Error WrapError(std::string message, Error cause) {
  return std::make_shared<const ErrorValue>(std::move(message), std::move(cause));
}

bool Is(const Error& err, const Error& target) {
  // A null target stands for success, so only a null err matches it.
  if (!target) return !err;
  for (const ErrorValue* e = err.get(); e != nullptr; e = e->Cause().get()) {
    if (e == target.get()) return true;
  }
  return false;
}

std::string ErrorText(const Error& err) { return err ? err->Message() : std::string("<nil>"); }

std::string CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace base
