#pragma once
// The one extraction of a media file's audio track into a cache entry, as
// recognition (cloud and local) and the vocal separation action make it:
// ffmpeg with the argument vector "-y", "-i", the input, "-vn", "-c:a",
// "aac", "-b:a", "128k", the output (the picture dropped, the audio encoded
// as AAC at 128 kbit/s, the container following from the ".m4a" name). The
// encode is part of what the entry holds: the entry is what the recognition
// services receive, so the audio is never stream-copied from the source.
//
// The output is a temporary file beside the entry (held by a TempFileGuard,
// so a failed run, an error or a termination leaves nothing behind) that is
// moved over the entry only when the caller has accepted the run: an entry
// only ever appears complete. The caller words every failure: this unit
// throws only the errors of the file doors, of the temporary's creation and
// of a tool that cannot be started. Standard input of ffmpeg is /dev/null,
// its output is discarded, and it is waited for without a time limit.
#include <cstddef>
#include <string>

#include "platform/cleanup.hpp"
#include "platform/process.hpp"

namespace tvl::media {

// What one extraction is asked for.
struct AudioExtraction {
  std::string input;        // the media file; checked by fs::checked_input_path before ffmpeg sees it
  std::string entry;        // the cache entry the track becomes
  std::string temp_prefix;  // the temporary beside the entry: temp_prefix + a unique part + temp_suffix
  std::string temp_suffix;  // ends in ".m4a", so ffmpeg writes the entry's container
  proc::Output error_output = proc::Output::Capture;  // ffmpeg's error output: Capture or Discard
  std::size_t error_tail_lines = 0;                    // with Capture: keep only the last lines (0: all)
};

// One finished extraction, its output waiting beside the entry. Made once,
// in place; the temporary is removed when this ends unless it was published.
class ExtractedAudio {
 public:
  // Checks the input, makes the temporary and runs ffmpeg into it. Throws
  // the input's OS error, the temporary's, or OsError for an ffmpeg that
  // cannot be started (see media/tools.hpp); the run's status is the
  // caller's to judge.
  explicit ExtractedAudio(const AudioExtraction& extraction);
  ExtractedAudio(const ExtractedAudio&) = delete;
  ExtractedAudio& operator=(const ExtractedAudio&) = delete;

  // ffmpeg's exit status (after run_tool's judgement of output write
  // failures) and its captured error output.
  const proc::RunResult& run() const { return run_; }
  // Whether the captured error output says that the input has no stream
  // to extract ("does not contain any stream", "Output file #0 does not
  // contain").
  bool found_no_stream() const;
  // "音频提取失败 (exit " + the status + "):" + a line feed + the last 6
  // lines of the trimmed error output (a line naming an OS error kept).
  std::string failure_text() const;
  // The temporary output.
  const std::string& path() const { return temp_.path(); }
  // Moves the output over the entry: 0, or the errno of the failed rename
  // (the temporary is then still removed when this ends).
  int publish();

 private:
  std::string entry_;
  std::string input_;  // checked, absolute: before the temporary is made
  cleanup::TempFileGuard temp_;
  proc::RunResult run_;
};

}  // namespace tvl::media
