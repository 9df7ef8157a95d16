#pragma once
// The outcome of reading one field of an outside document: its value, or the
// error its reading raised, kept until the field's reader reaches it. A
// decoder reads every field at once; the error of a field that cannot be
// read is raised where the field is used, so the first error a run meets
// stays the one it met when it read the document as it went.
#include <exception>
#include <optional>
#include <utility>

namespace tvl {

template <typename T>
class Decoded {
 public:
  Decoded(T value) : value_(std::move(value)) {}  // NOLINT: a plain value reads as itself

  // The value of `read()`, or the error it raised.
  template <typename Read>
  static Decoded of(Read read) {
    try {
      return Decoded(read());
    } catch (...) {
      return Decoded(std::current_exception());
    }
  }

  // The value; the kept error raised again (its own type and text).
  const T& get() const {
    if (error_) std::rethrow_exception(error_);
    return *value_;
  }
  bool ok() const { return !error_; }

 private:
  explicit Decoded(std::exception_ptr error) : error_(std::move(error)) {}
  std::optional<T> value_;
  std::exception_ptr error_;
};

}  // namespace tvl
