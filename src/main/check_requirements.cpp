// Environment self-check (--self-check): tries to load every component the
// back end needs and prints {"success": ..., "missing": [...]}.
//
// Probes, in this order (the names are what the front end receives in
// "missing"; keep them stable):
//    1. curl                libcurl, the HTTP client of every cloud and local call
//    2. dotenv              the .env loader
//    3. oss                 object-storage client (upload of recognition audio)
//    4. oss_core            object-storage SDK core that the client stands on
//    5. deepgram_http       HTTP client of the Deepgram route (libcurl with TLS)
//    6. deepgram_records    typed-record validation of Deepgram replies
//    7. deepgram_websocket  WebSocket layer of the Deepgram route
//    8. ffmpeg_builder      ffmpeg command-line builder
//    9. arrays              dense numeric arrays
//   10. sndfile             libsndfile (audio file reading and writing)
//   11. fftw                FFTW (window and Fourier transforms of vocal separation)
//   12. onnxruntime         ONNX Runtime, loaded with dlopen (see platform/onnxruntime.hpp)
//   13. aes_gcm             OpenSSL AES-256-GCM of the log-record encryption
//
// Only a component that is absent or cannot be loaded counts as missing; the
// check makes no network call and writes no file.
#include "main/check_requirements.hpp"

#include <curl/curl.h>
#include <fftw3.h>
#include <sndfile.h>

#include <cmath>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "main/component_probes.hpp"
#include "platform/crypto.hpp"
#include "platform/dotenv.hpp"
#include "platform/onnxruntime.hpp"
#include "platform/pyjson.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::main {
namespace {

bool probe_curl() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (!info || !info->version) return false;
  CURL* handle = curl_easy_init();
  if (!handle) return false;
  curl_easy_cleanup(handle);
  return true;
}

bool probe_dotenv() {
  auto bindings = dotenv::parse("TVL_SELF_CHECK=ok\n");
  return bindings.size() == 1 && bindings[0].first == "TVL_SELF_CHECK" && bindings[0].second &&
         *bindings[0].second == "ok";
}

bool probe_sndfile() {
  const char* version = sf_version_string();
  if (!version || !*version) return false;
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  return sf_format_check(&info) == SF_TRUE;
}

bool probe_fftw() {
  constexpr int n = 16;
  float* in = fftwf_alloc_real(n);
  fftwf_complex* out = fftwf_alloc_complex(n / 2 + 1);
  if (!in || !out) {
    fftwf_free(in);
    fftwf_free(out);
    return false;
  }
  fftwf_plan plan = fftwf_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
  bool ok = plan != nullptr;
  if (ok) {
    double sum = 0;
    for (int i = 0; i < n; ++i) {  // periodic Hann window
      in[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * i / n));
      sum += in[i];
    }
    fftwf_execute(plan);
    ok = std::fabs(out[0][0] - sum) < 1e-4 && std::fabs(out[0][1]) < 1e-4;
    fftwf_destroy_plan(plan);
  }
  fftwf_free(in);
  fftwf_free(out);
  return ok;
}

bool probe_onnxruntime() {
  ort::locate();  // a fresh lookup; throws when no candidate loads
  return true;
}

bool probe_aes_gcm() {
  const std::string key(32, '\x2a');
  const std::string plain = "self-check";
  std::string sealed = crypto::aes256gcm_seal(key, plain);
  return sealed.size() == 32 + plain.size() && crypto::aes256gcm_open(key, sealed) == plain;
}

}  // namespace

int check_environment() {
  const std::vector<std::pair<const char*, std::function<bool()>>> probes = {
      {"curl", probe_curl},
      {"dotenv", probe_dotenv},
      {"oss", probes::oss_client},
      {"oss_core", probes::oss_core},
      {"deepgram_http", probes::deepgram_http},
      {"deepgram_records", probes::deepgram_records},
      {"deepgram_websocket", probes::deepgram_websocket},
      {"ffmpeg_builder", probes::ffmpeg_builder},
      {"arrays", probes::dense_arrays},
      {"sndfile", probe_sndfile},
      {"fftw", probe_fftw},
      {"onnxruntime", probe_onnxruntime},
      {"aes_gcm", probe_aes_gcm},
  };
  Json missing = Json::array();
  for (const auto& [name, probe] : probes) {
    bool ok = false;
    try {
      ok = probe();
    } catch (...) {
      ok = false;  // a component whose loading throws did not load
    }
    if (!ok) missing.push_back(name);
  }
  Json line = Json::object();
  line["success"] = missing.empty();
  line["missing"] = missing;
  runtime::print_line(pyjson::dumps(line));
  return missing.empty() ? 0 : 1;
}

}  // namespace tvl::main
