#pragma once
// Error values with wrapping and sentinel identity.
//
// An Error is either empty (no error) or carries a text and, optionally, the error it
// wraps. Wrapping keeps the cause reachable so callers can ask Is(err, sentinel) through
// any number of "context: cause" layers, the way the protocol's messages are built.

#include <fmt/format.h>

#include <boost/system/error_code.hpp>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane {

// The code type of every I/O completion (Asio's).
using ErrorCode = boost::system::error_code;

class Error {
 public:
  Error() = default;

  // A new error with its own identity: compare later errors against it with Is.
  static Error New(std::string text);
  // "context: cause" with the cause kept for Is and Unwrap.
  static Error Wrap(std::string_view context, const Error& cause);
  // A fully formatted text that still wraps cause (for shapes such as "%w: %s").
  static Error WithCause(std::string text, const Error& cause);
  // An operating-system or library error code; Is compares codes for such errors.
  static Error FromCode(ErrorCode code);
  static Error FromCode(ErrorCode code, std::string_view context);

  explicit operator bool() const { return node_ != nullptr; }
  const std::string& Text() const;
  Error Unwrap() const;
  // The innermost error code in the chain, or an empty code.
  ErrorCode Code() const;

  // True when err or any error it wraps is target (same identity, or the same code
  // for errors made from codes).
  friend bool Is(const Error& err, const Error& target);
  friend bool Is(const Error& err, ErrorCode code);

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const Node> cause;
    ErrorCode code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// For test failure messages and other streams: the text, or "<nil>".
std::ostream& operator<<(std::ostream& os, const Error& err);

// Shorthand for Error::Wrap with a formatted context: Wrapf(cause, "open {}", path)
// gives "open <path>: <cause>".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> context, Args&&... args) {
  return Error::Wrap(fmt::format(context, std::forward<Args>(args)...), cause);
}

template <class... Args>
Error Errorf(fmt::format_string<Args...> text, Args&&... args) {
  return Error::New(fmt::format(text, std::forward<Args>(args)...));
}

// Result<T>: a value or an error, never both.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return std::get<Error>(v_); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, Error> v_;
};

// Errors of the stream layer that callers must tell apart from other failures.
enum class StreamErrc {
  timeout = 1,  // a read or write deadline passed
};
const boost::system::error_category& StreamCategory();
ErrorCode make_error_code(StreamErrc e);

// True for a deadline expiry of any stream.
bool IsTimeout(ErrorCode code);
bool IsTimeout(const Error& err);

}  // namespace corvane

template <>
struct boost::system::is_error_code_enum<corvane::StreamErrc> : std::true_type {};

template <>
struct fmt::formatter<corvane::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const corvane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.Text()) : "<nil>", ctx);
  }
};
