// The text form of a Response walks the same field tables as the XML writer,
// so it lists what the XML carries, under the same names.
#include <cstddef>
#include <string>
#include <vector>

#include "termex/fields.h"
#include "termex/xml.h"

namespace termex {
namespace {

class Printer {
 public:
  Printer(std::string& out, size_t depth) : out_(out), depth_(depth) {}

  template <class T>
  void Attr(const char* name, const T& value) {
    Line(name, value);
  }

  template <class T>
  void Elem(const char* name, const T& value, Presence presence = Presence::Always) {
    if constexpr (Scalar<T>) {
      if (presence == Presence::OmitEmpty && IsEmpty(value)) return;
      Line(name, value);
    } else if constexpr (IsOptional<T>::value) {
      if (value) Elem(name, *value);
    } else {
      Heading(name);
      Printer inner(out_, depth_ + 1);
      Describe(inner, value);
    }
  }

  template <class T>
  void List(const char* name, const std::vector<T>& list) {
    for (const T& item : list) Elem(name, item);
  }

  template <class T>
  void Wrapped(const char* wrapper, const char* item, const std::vector<T>& list) {
    if (list.empty()) return;
    Heading(wrapper);
    Printer inner(out_, depth_ + 1);
    inner.List(item, list);
  }

 private:
  void Start(const char* name) {
    out_.append(2 * depth_, ' ');
    out_ += name;
  }

  void Heading(const char* name) {
    Start(name);
    out_ += ":\n";
  }

  // An empty value leaves the line without a trailing blank.
  template <class T>
  void Line(const char* name, const T& value) {
    std::string text;
    if constexpr (std::same_as<T, std::string>) {
      text = value;
    } else {
      AppendValue(text, value);
    }
    Start(name);
    out_ += text.empty() ? ":" : ": ";
    out_ += text;
    out_ += '\n';
  }

  std::string& out_;
  size_t depth_;  // levels of indentation
};

}  // namespace

std::string ResponseText(const Response& response) {
  std::string out;
  Printer printer(out, 0);
  Describe(printer, response);
  return out;
}

}  // namespace termex
