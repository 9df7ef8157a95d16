#pragma once
// A libsndfile handle that closes itself, with errors in the form the audio
// library reports them ("Error opening 'path': ...").
#include <sndfile.h>

#include <string>

#include "platform/errors.hpp"
#include "platform/fs.hpp"

namespace tvl::media {

struct SndfileError : RuntimeError {
  using RuntimeError::RuntimeError;
};

class SndFile {
 public:
  SndFile(const std::string& path, int mode, SF_INFO info = {}) : info_(info) {
    handle_ = sf_open(fs::c_path(path), mode, &info_);
    if (!handle_) {
      throw SndfileError("Error opening '" + path + "': " + std::string(sf_strerror(nullptr)));
    }
  }
  ~SndFile() { close(); }
  SndFile(const SndFile&) = delete;
  SndFile& operator=(const SndFile&) = delete;

  SNDFILE* get() const { return handle_; }
  const SF_INFO& info() const { return info_; }
  // Closes the file (writing its final header); reports a failed close.
  void close_checked(const std::string& path) {
    if (!handle_) return;
    SNDFILE* h = handle_;
    handle_ = nullptr;
    if (sf_close(h) != 0) throw SndfileError("Error closing '" + path + "': " + std::string(sf_strerror(nullptr)));
  }
  void close() noexcept {
    if (handle_) sf_close(handle_);
    handle_ = nullptr;
  }
  std::string error_text() const { return sf_strerror(handle_); }

 private:
  SF_INFO info_;
  SNDFILE* handle_ = nullptr;
};

}  // namespace tvl::media
