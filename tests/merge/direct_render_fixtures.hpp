#pragma once
// Shared by the tests of the long plan's direct render: small sources with
// key frames every 12 frames and B-frames: a flat one (frame n at luma
// 16 + 2n), a busy testsrc2 one, and one of hard cuts (every third frame for
// its first half, every frame for its second) over a slow ramp.
#include <string>
#include <vector>

#include "support/media.hpp"
#include "support/test_util.hpp"

namespace tvl::test {

struct GopSources {
  std::string flat;
  std::string busy;
  std::string cuts;
};

// The sources, 96 frames at 30 fps, made in `dir`.
inline GopSources make_gop_sources(const TempDir& dir) {
  GopSources s{dir.file("flat.mp4"), dir.file("busy.mp4"), dir.file("cuts.mp4")};
  run_ffmpeg({"-f", "lavfi", "-i", "nullsrc=s=64x64:r=30,geq=lum='16+2*N':cb=128:cr=128,format=yuv420p", "-frames:v",
              "96", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "12", "-bf", "2", s.flat});
  run_ffmpeg({"-f", "lavfi", "-i", "testsrc2=size=96x64:rate=30", "-frames:v", "96", "-c:v", "libx264", "-preset",
              "ultrafast", "-pix_fmt", "yuv420p", "-g", "12", "-bf", "2", s.busy});
  run_ffmpeg({"-f", "lavfi", "-i",
              "nullsrc=s=64x64:r=30,geq=lum='10+N/2+X/4+150*if(lt(N\\,48)\\,mod(floor(N/3)\\,2)\\,mod(N\\,2))':"
              "cb=128:cr=128,format=yuv420p",
              "-frames:v", "96", "-c:v", "libx264", "-preset", "ultrafast", "-qp", "0", "-g", "12", "-bf", "2", s.cuts});
  return s;
}

}  // namespace tvl::test
