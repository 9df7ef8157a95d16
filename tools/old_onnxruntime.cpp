// A stand-in ONNX Runtime for tests of the binding's version check: its one
// entry point, OrtGetApiBase, reports the version 1.11.0 (API version 11,
// older than a slot that the program calls) yet hands out a table for any
// API version, so that only the check of the reported version refuses it.
// The table's slots are empty: nothing may call them.
#include <cstdint>

namespace {

struct ApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

void* g_table[512] = {};

const void* get_api(std::uint32_t) { return g_table; }
const char* version_string() { return "1.11.0"; }

const ApiBase g_base{get_api, version_string};

}  // namespace

extern "C" __attribute__((visibility("default"))) const ApiBase* OrtGetApiBase() { return &g_base; }
