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

}  // namespace tvl::test
