// Fuzz target for the transport's frame parser.
//
// The first two input bytes choose the payload limit and a chunk size; the rest is the stream.
// The stream is parsed twice, all at once and in chunks, and the two runs must agree frame by
// frame; every frame re-encoded must equal the bytes it was parsed from; the parser never takes
// more bytes than offered, never hands out a payload above the limit, and takes nothing after an
// error.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport/frame.h"

namespace {

struct Run {
  std::vector<std::vector<std::uint8_t>> frames;  // each frame re-encoded
  bool failed = false;
  kiv::net::ErrorCode error = kiv::net::ErrorCode::kBadFrame;
  std::size_t consumed = 0;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

Run Parse(const std::uint8_t* data, std::size_t size, std::uint32_t limit, std::size_t chunk) {
  Run run;
  kiv::net::FrameParser parser(limit);
  std::size_t pos = 0;
  while (pos < size) {
    std::size_t n = chunk == 0 ? size - pos : std::min(chunk, size - pos);
    std::size_t off = 0;
    while (off < n) {
      std::size_t used = 0;
      auto st = parser.Consume(data + pos + off, n - off, &used);
      Check(used <= n - off);
      off += used;
      if (st == kiv::net::FrameParser::Status::kFrame) {
        Check(parser.payload().size() == parser.header().length);
        Check(parser.header().length <= limit);
        std::vector<std::uint8_t> f;
        kiv::net::AppendFrame(parser.header().type, parser.header().id, parser.payload().data(),
                              parser.payload().size(), &f);
        run.frames.push_back(std::move(f));
      } else if (st == kiv::net::FrameParser::Status::kError) {
        run.failed = true;
        run.error = parser.error();
        std::size_t again = 1;
        Check(parser.Consume(data, size, &again) == kiv::net::FrameParser::Status::kError);
        Check(again == 0);
        run.consumed = pos + off;
        return run;
      } else {
        Check(off == n);
      }
    }
    pos += n;
  }
  run.consumed = pos;
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint32_t limit = static_cast<std::uint32_t>(data[0]) * 5;
  const std::size_t chunk = 1 + data[1] % 32;
  data += 2;
  size -= 2;
  Run whole = Parse(data, size, limit, 0);
  Run pieces = Parse(data, size, limit, chunk);
  Check(whole.failed == pieces.failed);
  Check(whole.frames == pieces.frames);
  if (whole.failed) Check(whole.error == pieces.error && whole.consumed == pieces.consumed);
  // The frames are the stream's bytes, in order and without gaps.
  std::size_t at = 0;
  for (const auto& f : whole.frames) {
    Check(at + f.size() <= size);
    Check(std::memcmp(data + at, f.data(), f.size()) == 0);
    at += f.size();
  }
  return 0;
}
