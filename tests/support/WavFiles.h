// Writes small WAV files byte by byte (PCM 8/16/24/32-bit integer or 32-bit
// float), so test sources do not depend on the writer under test.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tonelink::test {

// Builds a whole WAV file in memory and writes it in one go, and generates sine samples to fill
// such files. Samples are first encoded and interleaved frame by frame, because the header written
// ahead of them needs their total byte count. The format chosen here sets the sample width, the
// encoding and the header's format tag.
enum class WavFormat { Int8, Int16, Int24, Int32, Float32 };

inline int bitsOf(WavFormat f) {
  switch (f) {
    case WavFormat::Int8: return 8;
    case WavFormat::Int16: return 16;
    case WavFormat::Int24: return 24;
    case WavFormat::Int32: return 32;
    default: return 32;
  }
}

/// channels[c][i] in -1..1 (float files keep NaN and infinity as they are);
/// writes a canonical RIFF/WAVE file.
inline void writeWav(const std::filesystem::path& path, const std::vector<std::vector<float>>& channels, int rate,
                     WavFormat format) {
  const int bits = bitsOf(format);
  const int bytes = bits / 8;
  const auto nch = static_cast<uint16_t>(channels.size());
  // The first channel sets the length, so the others must hold at least as many samples. With no
  // channels the file is just its 44-byte header.
  const std::size_t frames = channels.empty() ? 0 : channels[0].size();
  std::vector<uint8_t> data;
  for (std::size_t i = 0; i < frames; ++i)
    for (const auto& ch : channels) {
      // In the integer formats a NaN ends up as 1.0, since std::min keeps its first argument when
      // the comparison is false. The float branch therefore tests the original sample.
      const double v = std::max(-1.0, std::min(1.0, static_cast<double>(ch[i])));
      if (format == WavFormat::Float32) {
        float f = std::isfinite(ch[i]) ? static_cast<float>(v) : ch[i];
        uint8_t b[4];
        std::memcpy(b, &f, 4);
        data.insert(data.end(), b, b + 4);
      } else if (format == WavFormat::Int8) {
        // 8-bit WAV samples are unsigned around 128: -1 gives 1, 0 gives 128 and 1 gives 255.
        data.push_back(static_cast<uint8_t>(std::lround(v * 127.0) + 128));
      } else {
        // Full scale is symmetric: at 16 bits the scale is 32767, so -1 becomes -32767 and -32768
        // does not occur.
        const double scale = std::ldexp(1.0, bits - 1) - 1.0;
        const auto s = static_cast<int64_t>(std::llround(v * scale));
        // Low byte first: 0.5 at 24 bits rounds to 4194304 (0x400000) and is stored as 00 00 40.
        for (int k = 0; k < bytes; ++k) data.push_back(static_cast<uint8_t>(s >> (8 * k)));
      }
    }
  auto le = [](std::vector<uint8_t>& v, uint32_t x, int n) {
    for (int k = 0; k < n; ++k) v.push_back(static_cast<uint8_t>(x >> (8 * k)));
  };
  std::vector<uint8_t> file{'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own 8-byte chunk header: 4 bytes for WAVE, 24 for the fmt chunk
  // and 8 for the data chunk's header make 36.
  le(file, static_cast<uint32_t>(36 + data.size()), 4);
  file.insert(file.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  le(file, 16, 4);
  le(file, format == WavFormat::Float32 ? 3 : 1, 2);
  le(file, nch, 2);
  le(file, static_cast<uint32_t>(rate), 4);
  le(file, static_cast<uint32_t>(rate * nch * bytes), 4);
  le(file, static_cast<uint32_t>(nch * bytes), 2);
  le(file, static_cast<uint32_t>(bits), 2);
  file.insert(file.end(), {'d', 'a', 't', 'a'});
  le(file, static_cast<uint32_t>(data.size()), 4);
  file.insert(file.end(), data.begin(), data.end());
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), static_cast<long>(file.size()));
}

// The phase is in radians. At 12000 Hz and a rate of 48000 a cycle takes four samples: about 0,
// amplitude, 0, -amplitude.
inline std::vector<float> sine(std::size_t n, double hz, int rate, double amplitude, double phase = 0.0) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(amplitude * std::sin(2.0 * 3.14159265358979323846 * hz * static_cast<double>(i) / rate + phase));
  return v;
}

}  // namespace tonelink::test
