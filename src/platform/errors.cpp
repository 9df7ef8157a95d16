/*
 * Turns an exception's dynamic type into text: the runtime's type name is demangled first, and the
 * short form is cut from that result.
 */
#include "platform/errors.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace tvl {

std::string demangled_type_name(const std::exception& error) {
  const char* mangled = typeid(error).name();
  int status = 0;
  // The demangler returns a malloc'd buffer, so std::free has to release it.
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   &std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

std::string error_class_name(const std::exception& error) {
  const std::string kind = demangled_type_name(error);
  const std::size_t colon = kind.rfind("::");
  return colon == std::string::npos ? kind : kind.substr(colon + 2);
}

}  // namespace tvl
