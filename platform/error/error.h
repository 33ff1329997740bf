#pragma once

// The program's one error vocabulary: operations return std::expected<T, Error>. An Error is a
// short lower-case text and, optionally, a typed detail that callers can recognise (the backend
// API's Status, say) even after the error has been wrapped with more context.

#include <any>
#include <expected>
#include <string>
#include <utility>

namespace tovlen {

class Error {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}

  // An error that carries `detail`; as<Detail>() finds it again.
  template <class Detail>
  static Error With(Detail detail, std::string text) {
    Error e(std::move(text));
    e.detail_ = std::move(detail);
    return e;
  }

  const std::string& text() const { return text_; }

  // The detail of type Detail that this error carries or wraps, or nullptr.
  template <class Detail>
  const Detail* as() const {
    return std::any_cast<Detail>(&detail_);
  }

  // The same error with "context: " in front of its text; the detail is kept.
  Error Wrap(std::string_view context) const {
    Error e(*this);
    e.text_ = std::string(context) + ": " + text_;
    return e;
  }

 private:
  std::string text_;
  std::any detail_;
};

// The error side of a std::expected, for `return Fail("...")`.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected(std::move(error));
}

template <class T>
using Result = std::expected<T, Error>;

}  // namespace tovlen
