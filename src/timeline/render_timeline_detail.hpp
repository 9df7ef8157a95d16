#pragma once
// Internals of the render timeline shared by its units and its tests:
// exact seconds-to-frames arithmetic, overflow-checked 64-bit steps, the cue
// quantisation and the plan validator. Nothing outside the timeline code
// should call these.
#include <gmpxx.h>

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "timeline/render_timeline.hpp"

namespace tvl::timeline::timeline_detail {

// An integer of any width that is not a boolean. With static types this is
// decided at compile time; kept so the checks read like their contract.
template <class T>
constexpr bool is_int(const T&) noexcept {
  using U = std::remove_cvref_t<T>;
  return (std::is_integral_v<U> && !std::is_same_v<U, bool>) || std::is_same_v<U, mpz_class>;
}

// `value` when finite and not below 0 (negative zero passes unchanged);
// otherwise ValueError(name + " must be a finite non-negative real number").
double validate_nonnegative_seconds(double value, std::string_view name);

// The exact rational that the shortest round-trip decimal text of `value`
// denotes (0.1 -> 1/10, 1e-07 -> 1/10000000, -0.0 -> 0). Non-finite values
// raise ValueError.
mpq_class fraction_from_real(double value);
mpq_class fraction_from_real(std::int64_t value);

// floor(v + 1/2) for v = fraction_from_real(seconds) * rate.
std::int64_t round_half_up_product(double seconds, std::int64_t rate);
// ceil(fraction_from_real(seconds) * rate).
std::int64_t ceil_product(double seconds, std::int64_t rate);
// The same two results computed on arbitrary-precision integers only (the
// reference the 128-bit fast path must always agree with).
std::int64_t round_half_up_product_gmp(double seconds, std::int64_t rate);
std::int64_t ceil_product_gmp(double seconds, std::int64_t rate);

// ceil(numerator / denominator) with floor-division semantics for negative
// numerators; denominator must be positive (ValueError otherwise).
std::int64_t ceil_div(std::int64_t numerator, std::int64_t denominator);

// The double nearest to the exact quotient numerator / denominator
// (denominator positive), ties to even.
double exact_ratio(std::int64_t numerator, std::int64_t denominator);

// An exact integer brought back to 64 bits; ValueError when out of range.
std::int64_t to_int64(const mpz_class& value);

// The ValueError text of a timeline value outside 64 bits.
inline constexpr const char* kRangeMessage = "timeline value does not fit a 64-bit integer";
// a + b, a - b and a * b in 64 bits; ValueError(kRangeMessage) on overflow.
std::int64_t checked_add(std::int64_t a, std::int64_t b);
std::int64_t checked_sub(std::int64_t a, std::int64_t b);
std::int64_t checked_mul(std::int64_t a, std::int64_t b);

// The smallest and largest of a set of candidate keys and how many there
// are: what an IndexTable is sized from.
struct KeyRange {
  std::int64_t min = 0;
  std::int64_t max = 0;
  std::size_t count = 0;
  void add(std::int64_t key) {
    if (count == 0 || key < min) min = key;
    if (count == 0 || key > max) max = key;
    ++count;
  }
};

// Map from cue index to V for a known set of candidate keys: a flat array
// when the keys are dense (the usual 0..n-1), a hash map otherwise.
template <class V>
class IndexTable {
 public:
  explicit IndexTable(const KeyRange& keys) {
    const std::size_t count = keys.count;
    const std::uint64_t span = static_cast<std::uint64_t>(keys.max) - static_cast<std::uint64_t>(keys.min);
    if (count > 0 && span < 4 * static_cast<std::uint64_t>(count) + 64) {
      dense_ = true;
      base_ = keys.min;
      slots_.resize(static_cast<std::size_t>(span) + 1);
    } else {
      sparse_.reserve(count * 2);
    }
  }
  // Inserts when absent; false when the key is present already.
  bool insert(std::int64_t key, V value) {
    if (dense_) {
      auto& slot = slots_[slot_of(key)];
      if (slot.has_value()) return false;
      slot = std::move(value);
      ++size_;
      return true;
    }
    if (!sparse_.emplace(key, std::move(value)).second) return false;
    ++size_;
    return true;
  }
  const V* find(std::int64_t key) const {
    if (dense_) {
      if (key < base_ || static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(base_) >= slots_.size())
        return nullptr;
      const auto& slot = slots_[slot_of(key)];
      return slot.has_value() ? &*slot : nullptr;
    }
    auto it = sparse_.find(key);
    return it == sparse_.end() ? nullptr : &it->second;
  }
  bool contains(std::int64_t key) const { return find(key) != nullptr; }
  std::size_t size() const { return size_; }

 private:
  std::size_t slot_of(std::int64_t key) const {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(key) - static_cast<std::uint64_t>(base_));
  }
  bool dense_ = false;
  std::int64_t base_ = 0;
  std::vector<std::optional<V>> slots_;
  std::unordered_map<std::int64_t, V> sparse_;
  std::size_t size_ = 0;
};

// One validated input cue moved onto whole source frames.
struct QuantizedCue {
  std::int64_t index;
  std::int64_t source_start_frame;
  std::int64_t source_end_frame;  // at least source_start_frame + 1
  std::int64_t audio_samples;
  std::string text;
  bool operator==(const QuantizedCue&) const = default;
};

// Checks the cues (input order), sorts them by (start, end, index), rejects
// overlaps and snaps each onto a non-overlapping half-open frame range.
std::vector<QuantizedCue> quantize_inputs(std::span<const TimelineCueInput> cues,
                                          double video_duration,
                                          std::int64_t source_total_frames, std::int64_t fps);

// Raises TimelineInvariantError(message) unless `condition` holds.
void invariant(bool condition, const char* message);
void invariant(bool condition, const std::string& message);

// Runs the 49 clock checks of a finished plan in their fixed order; the
// first failure raises TimelineInvariantError with its message.
void validate_plan(const TimelinePlan& plan);

}  // namespace tvl::timeline::timeline_detail
