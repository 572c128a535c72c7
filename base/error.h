// The one error value of the program, from the engines up to where a command or job answers, and the
// three-way outcome of a cancellable operation.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace base {

// A message, optionally stacked over the error that caused it. The chain reads outermost first;
// what the user is shown is the outermost message alone.
class [[nodiscard]] Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A context message put over a lower error: Error::context("opening x.wav", os_error).
  static Error context(std::string message, Error cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
  }

  // The outermost message: the text the user sees.
  const std::string& message() const { return message_; }
  // The error beneath this one, or null at the innermost cause.
  const Error* cause() const { return cause_.get(); }
  // Every message, outermost first.
  std::vector<std::string> chain() const;
  // The whole chain joined with ": ", for diagnostics (never shown to the user).
  std::string full() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// An error from the operating system's error number: its description followed by " (os error N)".
Error os_error(int errnum);

// A value, or the error that stands in its place. Dropping one unread is a compile-time warning: a
// failure is handled, passed up, or let go on purpose with (void).
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  using std::expected<T, Error>::operator=;
  Result() = default;
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}
  Result(std::expected<T, Error>&& other) : std::expected<T, Error>(std::move(other)) {}
};
using Status = Result<void>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(std::string message, Error cause) {
  return std::unexpected(Error::context(std::move(message), std::move(cause)));
}

// The operation stopped because its progress callback answered false: neither a result nor an error.
struct Cancelled {};

// What a cancellable operation returns: its value, Cancelled, or an Error.
template <class T>
class [[nodiscard]] Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Cancelled) : v_(std::in_place_index<1>) {}
  Outcome(Error error) : v_(std::in_place_index<2>, std::move(error)) {}
  Outcome(std::unexpected<Error> error) : v_(std::in_place_index<2>, std::move(error).error()) {}

  bool ok() const { return v_.index() == 0; }
  bool cancelled() const { return v_.index() == 1; }
  bool failed() const { return v_.index() == 2; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const Error& error() const { return std::get<2>(v_); }

 private:
  std::variant<T, Cancelled, Error> v_;
};

}  // namespace base
