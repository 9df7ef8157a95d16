#pragma once
// A dense float array: its shape and its elements in row-major order.
#include <cstdint>
#include <vector>

namespace tvl::separation {

struct Tensor {
  std::vector<std::int64_t> shape;
  std::vector<float> data;
};

}  // namespace tvl::separation
