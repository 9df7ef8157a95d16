#pragma once
// A generated separation model put in place of the real one: the model
// file in a folder, and the model source whose manifest describes it (its
// size and SHA-256), so that provisioning accepts it without a download.
#include <string>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/pyjson.hpp"
#include "separation/vocal_model.hpp"
#include "support/onnx_model.hpp"

namespace tvl::test {

// Writes `graph` as `name` into `model_dir` and adds its row (the built-in
// model's parameters) to `source`.
inline void add_generated_model(separation::ModelSource& source, const std::string& model_dir,
                                const std::string& name, const onnx::Graph& graph) {
  fs::make_dirs(model_dir);
  const std::string path = model_dir + "/" + name;
  onnx::write_model(path, graph);
  const std::string bytes = fs::read_file(path);
  separation::ModelEntry entry = separation::builtin_model_source().models.at(separation::kDefaultModel);
  entry.download_url = "https://models.test/models/vocal/" + name;
  entry.download_size = static_cast<std::int64_t>(bytes.size());
  entry.download_sha256 = crypto::sha256_hex(bytes);
  source.models[name] = entry;
  source.trusted_hosts.insert("models.test");
}

// The same source as a JSON document (for the test build of the executable).
inline Json model_source_json(const separation::ModelSource& source) {
  Json doc = Json::object();
  Json models = Json::object();
  for (const auto& [name, e] : source.models) {
    Json row = Json::object();
    row["download_url"] = e.download_url.value_or("");
    row["download_size"] = e.download_size.value_or(0);
    row["download_sha256"] = e.download_sha256.value_or("");
    models[name] = row;
  }
  doc["models"] = models;
  doc["trusted_hosts"] = Json::array();
  for (const auto& h : source.trusted_hosts) doc["trusted_hosts"].push_back(h);
  doc["ca_file"] = source.ca_file;
  doc["connect_to"] = Json::array();
  for (const auto& c : source.connect_to) doc["connect_to"].push_back(c);
  return doc;
}

}  // namespace tvl::test
