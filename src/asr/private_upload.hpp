#pragma once
// Private upload of recognition audio: the cloud service issues an upload
// descriptor (object key under "asr/", bucket, endpoint, temporary STS
// credentials) and the file goes to the object store with those credentials;
// Deepgram uploads are remembered so that they can be deleted afterwards.
//
// Action thread only (the registry has no lock); the storage client runs its
// own upload threads. Credentials stay in memory: never logged, never in an
// error text, never in a checkpoint record.
#include <string>
#include <string_view>

namespace tvl::asr {

inline constexpr std::uint64_t PRIVATE_UPLOAD_MULTIPART_THRESHOLD = 5 * 1024 * 1024;
inline constexpr std::uint64_t PRIVATE_UPLOAD_PART_SIZE = 1024 * 1024;
inline constexpr int PRIVATE_UPLOAD_THREADS = 3;

// Uploads `local_path` and returns the object key. Fails with the OS error
// (missing file), the HTTP or decoder error of the init request,
// "Private ASR upload init failed: " + the reply, "Private ASR upload
// descriptor is invalid", or the storage error (the object is deleted first).
std::string upload_to_private_asr_oss(const std::string& local_path, const std::string& auth_token,
                                      std::string_view purpose = "deepgram");

// Best-effort deletion of a Deepgram upload; never throws.
void cleanup_private_asr_upload(std::string_view object_key);

// Whether a Deepgram upload of that key is registered (tests).
bool private_upload_registered(std::string_view object_key);

}  // namespace tvl::asr
