// The names of an error's type: demangled with its namespaces, and its class
// name alone, for this program's types and for others'.
#include "platform/errors.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <new>
#include <string>
#include <vector>

namespace {

struct Nested {
  struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
};

TEST(ErrorNames, QualifiedAndClassName) {
  struct Row {
    std::exception_ptr error;
    std::string qualified;
    std::string class_name;
  };
  const std::vector<Row> rows = {
      {std::make_exception_ptr(tvl::ValueError("x")), "tvl::ValueError", "ValueError"},
      {std::make_exception_ptr(tvl::RuntimeError("")), "tvl::RuntimeError", "RuntimeError"},
      {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc", "bad_alloc"},
      {std::make_exception_ptr(std::runtime_error("x")), "std::runtime_error", "runtime_error"},
      {std::make_exception_ptr(Nested::Error("x")), "(anonymous namespace)::Nested::Error", "Error"},
  };
  for (const Row& row : rows) {
    try {
      std::rethrow_exception(row.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(tvl::demangled_type_name(e), row.qualified);
      EXPECT_EQ(tvl::error_class_name(e), row.class_name);
    }
  }
}

}  // namespace
