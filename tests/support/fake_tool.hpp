#pragma once
// A stand-in executable for tests: a small /bin/sh script written into a
// test folder and passed as the tool path.
#include <sys/stat.h>

#include <fstream>
#include <string>

namespace tvl::test {

inline std::string write_fake_tool(const std::string& dir, const std::string& name, const std::string& body) {
  const std::string path = dir + "/" + name;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace tvl::test
