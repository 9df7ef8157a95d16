// Every slot of the OrtApi table that the program calls (platform/
// onnxruntime_api.hpp), called on the installed runtime with a tiny
// generated model (output = input · 2), and the check of a runtime's version
// against the table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/onnxruntime.hpp"
#include "support/onnx_model.hpp"
#include "support/skip.hpp"
#include "support/test_util.hpp"
#include "support/media.hpp"

namespace {

using tvl::ort::Status;

// TVL_DEPS_DIR replaces the default folder under HOME when it is set. The version part comes from
// kInstalledVersion, so this path moves with that constant.
std::string installed_library() {
  const char* deps = std::getenv("TVL_DEPS_DIR");
  std::string dir = deps ? deps : std::string(std::getenv("HOME")) + "/.cache/tovalin-deps";
  return dir + "/onnxruntime-" + tvl::ort::kInstalledVersion + "/libonnxruntime.so.1";
}

// What the rows make and hand on to the rows after them.
struct Walk {
  // Borrowed from the Runtime that the test holds, which has to outlive the walk.
  const tvl::ort::Api* api = nullptr;
  std::string model;
  // 1 · 4 · 2 · 3 = 24, the length of data below, so the two change together. The four sizes all
  // differ, so GetDimensions returning them in another order would show.
  std::vector<std::int64_t> shape{1, 4, 2, 3};
  // The input tensor is built over this buffer without a copy. It must not be resized or freed
  // until the ReleaseValue row has run.
  std::vector<float> data = std::vector<float>(24);
  void* env = nullptr;
  void* options = nullptr;
  // Made by the refused provider, read by the GetErrorMessage row and freed by the ReleaseStatus
  // row.
  Status failure = nullptr;
  void* session = nullptr;
  // The runtime's own default allocator, which the caller does not free; that is why no row
  // releases it.
  void* allocator = nullptr;
  char* output_name = nullptr;
  void* memory = nullptr;
  void* input = nullptr;
  void* output = nullptr;
  void* info = nullptr;
  char** providers = nullptr;
  int provider_count = 0;
};

// The slot name is both the key compared with kSlots and the trace printed when a check in call
// fails. All state passes through the Walk, so call captures nothing.
struct Row {
  const char* slot;
  std::function<void(Walk&)> call;
};

// One row per slot, in an order that makes each row's handles before it.
const std::vector<Row>& rows() {
  // Built on first use and shared by both tests that read it. The order carries the handles: Run,
  // for example, needs the session and the input made by earlier rows, and the release rows come
  // last because nothing may use a handle after them.
  static const std::vector<Row> table = {
      {"CreateEnv",
       [](Walk& w) {
         // The C API reports success as a null status, hence the comparisons with nullptr in the
         // rows that return one.
         EXPECT_EQ(w.api->CreateEnv(2, "slots-test", &w.env), nullptr);
         EXPECT_NE(w.env, nullptr);
       }},
      {"CreateSessionOptions", [](Walk& w) { EXPECT_EQ(w.api->CreateSessionOptions(&w.options), nullptr); }},
      {"SetSessionLogSeverityLevel",
       [](Walk& w) { EXPECT_EQ(w.api->SetSessionLogSeverityLevel(w.options, 3), nullptr); }},
      {"SessionOptionsAppendExecutionProvider",
       [](Walk& w) {
         // A provider no runtime has: refused with a status.
         w.failure = w.api->SessionOptionsAppendExecutionProvider(w.options, "NoSuchProvider", nullptr, nullptr, 0);
         // The status is kept instead of released here, because the next two rows need a real one.
         EXPECT_NE(w.failure, nullptr);
       }},
      {"GetErrorMessage",
       [](Walk& w) {
         // Fatal, because a message can only be read from a real status. The loop that runs the
         // rows sees the fatal failure and stops.
         ASSERT_NE(w.failure, nullptr);
         EXPECT_NE(std::string(w.api->GetErrorMessage(w.failure)).find("NoSuchProvider"), std::string::npos)
             << w.api->GetErrorMessage(w.failure);
       }},
      {"ReleaseStatus", [](Walk& w) { w.api->ReleaseStatus(w.failure); }},
      {"CreateSession",
       [](Walk& w) {
         // These are the options that refused the provider a few rows earlier, so the refusal must
         // have left them usable.
         EXPECT_EQ(w.api->CreateSession(w.env, w.model.c_str(), w.options, &w.session), nullptr);
         EXPECT_NE(w.session, nullptr);
       }},
      {"SessionGetOutputCount",
       [](Walk& w) {
         std::size_t count = 0;
         EXPECT_EQ(w.api->SessionGetOutputCount(w.session, &count), nullptr);
         EXPECT_EQ(count, 1u);
       }},
      {"GetAllocatorWithDefaultOptions",
       [](Walk& w) {
         EXPECT_EQ(w.api->GetAllocatorWithDefaultOptions(&w.allocator), nullptr);
         EXPECT_NE(w.allocator, nullptr);
       }},
      {"SessionGetOutputName",
       [](Walk& w) {
         // The name is allocated with w.allocator, so the AllocatorFree row gives it back to that
         // same allocator.
         EXPECT_EQ(w.api->SessionGetOutputName(w.session, 0, w.allocator, &w.output_name), nullptr);
         ASSERT_NE(w.output_name, nullptr);
         EXPECT_STREQ(w.output_name, "output");
       }},
      {"AllocatorFree", [](Walk& w) { EXPECT_EQ(w.api->AllocatorFree(w.allocator, w.output_name), nullptr); }},
      {"CreateCpuMemoryInfo", [](Walk& w) { EXPECT_EQ(w.api->CreateCpuMemoryInfo(1, 0, &w.memory), nullptr); }},
      {"CreateTensorWithDataAsOrtValue",
       [](Walk& w) {
         // Fills the buffer with -5 to 18: negative, zero and positive values, each different, so
         // an element that is moved or left unscaled shows in the output.
         for (std::size_t i = 0; i < w.data.size(); ++i) w.data[i] = static_cast<float>(i) - 5.0f;
         // The size is in bytes, 24 · 4 = 96, while the shape's length is a count of dimensions,
         // 4.
         EXPECT_EQ(w.api->CreateTensorWithDataAsOrtValue(w.memory, w.data.data(), w.data.size() * sizeof(float),
                                                         w.shape.data(), w.shape.size(), 1, &w.input),
                   nullptr);
       }},
      {"Run",
       [](Walk& w) {
         // Run finds inputs and outputs by name, so these must match the names in the generated
         // graph.
         const char* in_name = "input";
         const char* out_name = "output";
         const void* in_value = w.input;
         // w.output is still null here, which asks the runtime to allocate the output itself. The
         // ReleaseValue row then has to free it.
         EXPECT_EQ(w.api->Run(w.session, nullptr, &in_name, &in_value, 1, &out_name, 1, &w.output), nullptr);
         EXPECT_NE(w.output, nullptr);
       }},
      {"GetTensorTypeAndShape", [](Walk& w) { EXPECT_EQ(w.api->GetTensorTypeAndShape(w.output, &w.info), nullptr); }},
      {"GetTensorElementType",
       [](Walk& w) {
         int type = 0;
         EXPECT_EQ(w.api->GetTensorElementType(w.info, &type), nullptr);
         EXPECT_EQ(type, 1);  // float
       }},
      {"GetDimensionsCount",
       [](Walk& w) {
         std::size_t rank = 0;
         EXPECT_EQ(w.api->GetDimensionsCount(w.info, &rank), nullptr);
         EXPECT_EQ(rank, w.shape.size());
       }},
      {"GetDimensions",
       [](Walk& w) {
         // Sized from the expected shape, so the runtime fills exactly four entries and the
         // comparison covers both their values and their order.
         std::vector<std::int64_t> dims(w.shape.size(), 0);
         EXPECT_EQ(w.api->GetDimensions(w.info, dims.data(), dims.size()), nullptr);
         EXPECT_EQ(dims, w.shape);
       }},
      {"GetTensorMutableData",
       [](Walk& w) {
         void* raw = nullptr;
         EXPECT_EQ(w.api->GetTensorMutableData(w.output, &raw), nullptr);
         ASSERT_NE(raw, nullptr);
         // The pointer leads into the output value's own memory and is valid only until the
         // ReleaseValue row.
         const float* values = static_cast<const float*>(raw);
         // Exact comparison works because doubling small whole numbers loses nothing in a float:
         // -5 gives -10 at index 0, and 18 gives 36 at index 23.
         for (std::size_t i = 0; i < w.data.size(); ++i) EXPECT_EQ(values[i], 2.0f * w.data[i]) << i;
       }},
      {"GetAvailableProviders",
       [](Walk& w) {
         EXPECT_EQ(w.api->GetAvailableProviders(&w.providers, &w.provider_count), nullptr);
         // Copies the names into strings; the array itself stays in the Walk, since the next row
         // must hand it back with the same count.
         std::vector<std::string> names(w.providers, w.providers + w.provider_count);
         EXPECT_NE(std::find(names.begin(), names.end(), "CPUExecutionProvider"), names.end());
       }},
      {"ReleaseAvailableProviders",
       [](Walk& w) { EXPECT_EQ(w.api->ReleaseAvailableProviders(w.providers, w.provider_count), nullptr); }},
      {"ReleaseTensorTypeAndShapeInfo", [](Walk& w) { w.api->ReleaseTensorTypeAndShapeInfo(w.info); }},
      {"ReleaseValue",
       [](Walk& w) {
         w.api->ReleaseValue(w.output);
         w.api->ReleaseValue(w.input);
       }},
      {"ReleaseMemoryInfo", [](Walk& w) { w.api->ReleaseMemoryInfo(w.memory); }},
      {"ReleaseSession", [](Walk& w) { w.api->ReleaseSession(w.session); }},
      {"ReleaseSessionOptions", [](Walk& w) { w.api->ReleaseSessionOptions(w.options); }},
      {"ReleaseEnv", [](Walk& w) { w.api->ReleaseEnv(w.env); }},
  };
  return table;
}

}  // namespace

// The rows name each slot of the table once, and nothing else.
TEST(OnnxRuntimeSlots, EverySlotHasItsRow) {
  // A multiset keeps duplicates, so a slot with two rows fails the comparison just as a slot with
  // none does.
  std::multiset<std::string> named;
  for (const Row& row : rows()) named.insert(row.slot);
  std::multiset<std::string> slots;
  for (const tvl::ort::SlotInfo& slot : tvl::ort::kSlots) slots.insert(slot.name);
  EXPECT_EQ(named, slots);
}

TEST(OnnxRuntimeSlots, EverySlotCallsThroughOnTheInstalledRuntime) {
  const std::string path = installed_library();
  if (!tvl::fs::stat(path)) TVL_SKIP_MISSING_TOOL("ONNX Runtime, not installed at " << path);
  const tvl::ort::Runtime rt = tvl::ort::load_library(path);
  tvl::test::TempDir dir;
  Walk walk;
  walk.api = &rt.functions;
  walk.model = dir.file("double.onnx");
  tvl::test::onnx::Graph graph = tvl::test::onnx::scale_graph(2.0f, 1);
  // These two sizes must agree with the last two entries of Walk::shape, 2 and 3.
  graph.dim_f = 2;
  graph.dim_t = 3;
  tvl::test::onnx::write_model(walk.model, graph);
  for (const Row& row : rows()) {
    SCOPED_TRACE(row.slot);
    row.call(walk);
    // An ASSERT inside a row only leaves that row's lambda. This check ends the walk, so later
    // rows do not run on a handle that was never made; a failed EXPECT lets it go on.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A runtime reports its API version as the minor number of its version; one
// older than a slot is refused, naming the slot and both versions.
TEST(OnnxRuntimeSlots, ARuntimeOlderThanASlotIsRefused) {
  // An empty reason means the version is accepted. 1.12.0 is the boundary, since slot 216 needs
  // API version 12. Version 1.2.0 falls short of both slot 125 and slot 216, and the lower slot is
  // the one named.
  const struct {
    const char* version;
    std::string reason;
  } cases[] = {
      {"1.30.0", ""},
      {"1.17.1", ""},
      {"1.12.0", ""},
      {"1.11.1",
       "runtime 1.11.1 (API version 11) is too old for SessionOptionsAppendExecutionProvider (slot 216, API version "
       "12)"},
      {"1.2.0", "runtime 1.2.0 (API version 2) is too old for GetAvailableProviders (slot 125, API version 3)"},
      {"1.0", "runtime 1.0 (API version 0) is too old for GetErrorMessage (slot 2, API version 1)"},
      // Another form: the runtime served the API version asked for.
      {"2.0.0", ""},
      {"1.x", ""},
      {"1.11-dev", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tvl::ort::slot_shortfall(c.version), c.reason) << c.version;
}

// A runtime that serves the API version asked for but reports an older
// version is refused when it is loaded, naming its path and the slot.
TEST(OnnxRuntimeSlots, LoadingRefusesARuntimeOlderThanASlot) {
  const std::string path = std::string(TVL_TEST_BINARY_DIR) + "/tools/libonnxruntime_1_11.so";
  // The whole message is compared: the path first, then a reason in the same form that
  // slot_shortfall gives.
  EXPECT_EQ(tvl::test::error_of([&] { tvl::ort::load_library(path); }),
            "unusable ONNX Runtime at " + path +
                ": runtime 1.11.0 (API version 11) is too old for SessionOptionsAppendExecutionProvider (slot 216, "
                "API version 12)");
}
