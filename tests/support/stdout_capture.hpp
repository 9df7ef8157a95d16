#pragma once
// Captures what the process writes to file descriptors 1 and 2 while a
// function runs (the program's writers go straight to those descriptors).
#include <functional>
#include <string>

namespace tvl::test {

struct Captured {
  std::string out;
  std::string err;
};

Captured capture_output(const std::function<void()>& body);

// What descriptor 1 has received so far in the capture that is running (from
// any thread, also while `body` runs); empty when none runs.
std::string captured_out_so_far();

}  // namespace tvl::test
