#pragma once
// The real wait behind every injectable sleeper: blocks the calling thread
// for `seconds`; zero, negative and NaN waits return at once. Never throws.
#include <chrono>
#include <thread>

namespace tvl {

inline void sleep_seconds(double seconds) {
  if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace tvl
