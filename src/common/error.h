#pragma once
// Errors as values: a message with an optional cause, rendered as one chain
// joined by ": " ("starting screen + audio capture: tc_capture_start failed (rc=-1)").

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace trellicast {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  // A system error: the system's description and " (os error N)".
  static Error from_errno(int errnum);

  // This error as the cause of a new one with the given context.
  [[nodiscard]] Error context(std::string ctx) const& { return Error(std::move(ctx), *this); }
  [[nodiscard]] Error context(std::string ctx) && { return Error(std::move(ctx), std::move(*this)); }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The whole chain, outermost first.
  std::string render() const;

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// A value or an error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// Success or an error.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : err_(std::move(error)) {}  // NOLINT: implicit by design
  static Status success() { return {}; }

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }
  Error&& take_error() { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

}  // namespace trellicast
