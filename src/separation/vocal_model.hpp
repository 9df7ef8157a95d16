#pragma once
// The separation model: the model table, the model directory and the
// provisioning of a verified model file (present copy checked by size and
// SHA-256, otherwise an HTTPS download from an allow-listed host, verified
// while it streams in, forced to disk and renamed into place).
//
// The download never follows a redirect, asks for no content coding, keeps
// TLS verification on and bounds connecting and every silence by 30 s, not
// the whole transfer. The built-in model source (manifest and host
// allow-list) is fixed at build time; nothing in the environment changes it.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "separation/mdx_inference.hpp"

namespace tvl::separation {

inline constexpr const char* kDefaultModel = "Nalve_Vocal_2.onnx";

// One row of the model table.
struct ModelEntry {
  MdxParams params;
  // The download manifest; a row that lacks any of the three cannot be
  // provisioned.
  std::optional<std::string> download_url;
  std::optional<std::int64_t> download_size;
  std::optional<std::string> download_sha256;
};

// Where models come from: the model table and the download hosts.
struct ModelSource {
  std::map<std::string, ModelEntry> models;  // keyed by model file name
  std::set<std::string> trusted_hosts;       // lower case
  // Transport overrides, empty in the product: a PEM file of trusted
  // authorities and connection overrides (see http::Request).
  std::string ca_file;
  std::vector<std::string> connect_to;
};

// The model source built into this program.
const ModelSource& builtin_model_source();
// The model source in use (the built-in one).
const ModelSource& model_source();
#ifdef TVL_TEST_SEAMS
// Test builds only: replaces the model source for this process.
void set_model_source_for_tests(ModelSource source);
// Test builds only: the model source of the JSON file named by
// $TVL_TEST_MODEL_SOURCE, when set ({"models": {name: {"download_url",
// "download_size", "download_sha256"}}, "trusted_hosts", "ca_file",
// "connect_to"}; rows take the built-in model's parameters).
void apply_test_model_source_from_environment();
#endif

// The model directory: $TVL_MODEL_DIR stripped when not blank, else
// runtime_directory(".cache")/models; absolute against the working
// directory of the first call, and fixed from then on. Not created here.
const std::string& default_model_dir();

// SHA-256 of a file as 64 lower-case hex digits, read in 1 MiB blocks.
std::string sha256_file(const std::string& path);

// Whether the download URL passes the allow-list tests (https, a trusted
// host, no port, no user or password, no query or fragment, a path under
// "/models/vocal/").
bool download_url_trusted(const std::string& url, const std::set<std::string>& trusted_hosts);

// The absolute path of a verified model file for `model_name` in
// `model_dir`, downloaded when needed. Throws RuntimeError with the user's
// message ("未知模型 …", "模型下载地址不在可信范围内", "模型下载失败: …").
std::string ensure_model(const std::string& model_name, const std::string& model_dir, const ModelSource& source);
std::string ensure_model(const std::string& model_name);

}  // namespace tvl::separation
