#pragma once
// The slots of ONNX Runtime's C API table (OrtApi) that this program calls,
// in one table: the slot's name, its index in the table (fixed across
// releases), the API version that added it, and its signature as we call it
// (the runtime's handles as void*, its enums as int, an OrtStatus* as Status:
// null for success). The binding (platform/onnxruntime.hpp) refuses a
// runtime whose reported version is older than a slot of the table, and
// hands out the slots as typed function pointers (Api); nothing else indexes
// the table. Adding a slot here needs a test that calls it
// (tests/platform/onnxruntime_slots_test.cpp checks that each has one).
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tvl::ort {

using Status = void*;

// X(name, index, since, signature...)
#define TVL_ORT_SLOTS(X)                                                                                         \
  X(GetErrorMessage, 2, 1, const char* (*)(Status))                                                              \
  X(CreateEnv, 3, 1, Status (*)(int, const char*, void**))                                                       \
  X(CreateSession, 7, 1, Status (*)(void*, const char*, void*, void**))                                          \
  X(Run, 9, 1,                                                                                                   \
    Status (*)(void*, const void*, const char* const*, const void* const*, std::size_t, const char* const*,      \
               std::size_t, void**))                                                                             \
  X(CreateSessionOptions, 10, 1, Status (*)(void**))                                                             \
  X(SetSessionLogSeverityLevel, 22, 1, Status (*)(void*, int))                                                   \
  X(SessionGetOutputCount, 31, 1, Status (*)(void*, std::size_t*))                                               \
  X(SessionGetOutputName, 37, 1, Status (*)(void*, std::size_t, void*, char**))                                  \
  X(CreateTensorWithDataAsOrtValue, 49, 1,                                                                       \
    Status (*)(const void*, void*, std::size_t, const std::int64_t*, std::size_t, int, void**))                  \
  X(GetTensorMutableData, 51, 1, Status (*)(void*, void**))                                                      \
  X(GetTensorElementType, 60, 1, Status (*)(const void*, int*))                                                  \
  X(GetDimensionsCount, 61, 1, Status (*)(const void*, std::size_t*))                                            \
  X(GetDimensions, 62, 1, Status (*)(const void*, std::int64_t*, std::size_t))                                   \
  X(GetTensorTypeAndShape, 65, 1, Status (*)(const void*, void**))                                               \
  X(CreateCpuMemoryInfo, 69, 1, Status (*)(int, int, void**))                                                    \
  X(AllocatorFree, 76, 1, Status (*)(void*, void*))                                                              \
  X(GetAllocatorWithDefaultOptions, 78, 1, Status (*)(void**))                                                   \
  X(ReleaseEnv, 92, 1, void (*)(void*))                                                                          \
  X(ReleaseStatus, 93, 1, void (*)(Status))                                                                      \
  X(ReleaseMemoryInfo, 94, 1, void (*)(void*))                                                                   \
  X(ReleaseSession, 95, 1, void (*)(void*))                                                                      \
  X(ReleaseValue, 96, 1, void (*)(void*))                                                                        \
  X(ReleaseTensorTypeAndShapeInfo, 99, 1, void (*)(void*))                                                       \
  X(ReleaseSessionOptions, 100, 1, void (*)(void*))                                                              \
  X(GetAvailableProviders, 125, 3, Status (*)(char***, int*))                                                    \
  X(ReleaseAvailableProviders, 126, 3, Status (*)(char**, int))                                                  \
  X(SessionOptionsAppendExecutionProvider, 216, 12,                                                              \
    Status (*)(void*, const char*, const char* const*, const char* const*, std::size_t))

// The slots as typed function pointers, taken from one runtime's table.
struct Api {
#define TVL_ORT_SLOT_POINTER(name, index, since, ...) std::type_identity_t<__VA_ARGS__> name = nullptr;
  TVL_ORT_SLOTS(TVL_ORT_SLOT_POINTER)
#undef TVL_ORT_SLOT_POINTER
};

// What the binding checks of each slot.
struct SlotInfo {
  const char* name;
  std::size_t index;
  std::uint32_t since;  // the API version (release 1.<since>) that added it
};

inline constexpr SlotInfo kSlots[] = {
#define TVL_ORT_SLOT_INFO(name, index, since, ...) {#name, index, since},
    TVL_ORT_SLOTS(TVL_ORT_SLOT_INFO)
#undef TVL_ORT_SLOT_INFO
};

}  // namespace tvl::ort
