#pragma once
// Error kinds of frame interpolation. A retryable error means that another
// execution profile of the same interpolator may still produce a valid
// clip; every other error ends an interpolation run at once.
#include "platform/errors.hpp"

namespace tvl::interpolation {

// A different RIFE execution device/profile may produce a valid result.
struct RifeRetryableError : RuntimeError {
  using RuntimeError::RuntimeError;
};
// One interpolation run failed in a way another device or profile may avoid.
struct RifeDeviceError : RifeRetryableError {
  using RifeRetryableError::RifeRetryableError;
};
// The interpolated frames failed the visual contract.
struct RifeVisualCorruptionError : RifeRetryableError {
  using RifeRetryableError::RifeRetryableError;
};

}  // namespace tvl::interpolation
