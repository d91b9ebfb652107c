#pragma once
// Errors are values: a message and the contexts it passed through, shown outermost first joined by ": ".
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace tarnix {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // The same error seen from one level further out: "context: inner".
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The outermost text alone.
  const std::string& message() const { return chain_.front(); }
  // The innermost cause.
  const std::string& root() const { return chain_.back(); }
  const std::vector<std::string>& chain() const { return chain_; }
  // The whole chain, joined by ": ".
  std::string to_string() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

// A value or the error that kept it from being made.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T* operator->() { return &value(); }
  const Error& error() const { return std::get<1>(v_); }
  Error&& take_error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

// What fails without a value.
struct Ok {};
using Status = Result<Ok>;

}  // namespace tarnix

template <>
struct fmt::formatter<tarnix::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const tarnix::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.to_string(), ctx);
  }
};
