// Partitioned FFT convolver: streams a signal through an FIR response of up to
// 2048 taps in 64-sample blocks, without added latency (uniformly partitioned
// overlap-add, 128-point transforms, a frequency-domain delay line of up to 32
// input spectra).
//
// An ir_instance_f32 is a fixed-size value (about 66 KB) that may live on the
// stack or inside its owner; convolverInit allocates only the transforms' small
// tables, and processing a block never allocates. One instance serves one
// stream on one thread at a time.
//
// The 128-point transform is our own radix-2 FFT with 16-bit twiddles (taken
// from g_nSinTable), so its results match the device's own arithmetic rather
// than a full-precision FFT.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

namespace tonelink::clone {
constexpr int kConvBlock = 64;      ///< samples per convolverProcessMono call
constexpr int kConvFftLen = 128;    ///< transform length (two blocks)
constexpr int kConvMaxParts = 32;   ///< partitions a response may use
constexpr int kConvMaxTaps = kConvBlock * kConvMaxParts;
}  // namespace tonelink::clone

/// round(32768 sin(2 pi k / 512)) clamped to int16 for k = 0 ... 513, then six
/// zeros. Every fourth entry gives the 128-point transform's twiddles.
extern const std::array<int16_t, 520> g_nSinTable;

/// One direction of the 128-point complex transform; its arrays are owned.
struct fft_instance_f32 {
  int len = 0;                          ///< 128
  int stages = 0;                       ///< log2(len)
  std::unique_ptr<float[]> twiddle;     ///< sin(2 pi i / 128) at 16-bit precision
  std::unique_ptr<int[]> bitReverse;    ///< i with its 7 bits reversed
  int blockLen = 0;                     ///< samples per arm_rfft_f32 call
  int inverse = 0;                      ///< 0 forward (e^-i), 1 inverse (e^+i, scaled by 1/128)
  std::unique_ptr<float[]> workRe, workIm;
};

/// One convolver. A new instance has ready = 0; give it a response with
/// convolverInit before the first block.
struct ir_instance_f32 {
  using Spectra = float[tonelink::clone::kConvMaxParts][tonelink::clone::kConvFftLen];

  int numParts = 0;  ///< 64-tap partitions of the loaded response, 1 ... 32
  int fdlPos = 0;    ///< slot of the newest input spectrum
  alignas(16) Spectra irRe = {}, irIm = {};
  alignas(16) Spectra inRe = {}, inIm = {};
  alignas(16) float accRe[tonelink::clone::kConvFftLen] = {}, accIm[tonelink::clone::kConvFftLen] = {};
  alignas(16) float overlap[tonelink::clone::kConvBlock] = {};
  int ready = 0;  ///< 1 while fwd and inv own their arrays
  fft_instance_f32 fwd, inv;
};

/// Prepares s for 128-point transforms in the given direction (0 or 1).
void arm_rfft_init_f32(fft_instance_f32* s, int inverse);

/// Forward: 128 real samples in src, 128 complex bins (re, im interleaved,
/// 256 floats) out. Inverse: 128 interleaved bins in, the 128 real parts of
/// the time samples out. src and dst must not overlap.
void arm_rfft_f32(fft_instance_f32* s, const float* src, float* dst);

/// In-place 128-point complex transform of re[128], im[128].
void FFT_Float_Process(float* re, float* im, int inverse, fft_instance_f32* s);

/// Loads a response of len taps and restarts the stream. Responses longer than
/// 2048 taps are cut to 2048; an empty one (len <= 0 or ir null) acts as
/// silence, so a stream never divides by a zero partition count.
void convolverInit(ir_instance_f32* inst, const float* ir, int len);

/// Replaces the next 64 samples of the stream by their convolution output
/// (by silence while no response is loaded).
void convolverProcessMono(ir_instance_f32* inst, float* block);

/// Releases the transforms' arrays (if ready) and clears ready.
void convolverFree(ir_instance_f32* inst);

namespace tonelink::clone {
/// Convolves x[n] in place through the loaded response, 64 samples at a time
/// through scratch[64]; a final partial block is zero-padded and only its first
/// n mod 64 results are kept (the response's tail past the end is dropped).
void convolverProcessSignal(ir_instance_f32* inst, float* scratch, float* x, int n);

/// x[n] convolved in place with ir[len] as one stream from a fresh instance
/// (same rules as convolverProcessSignal). Long signals are split at a block
/// boundary and the halves run on two threads; the second half's instance is
/// first fed the blocks its response reaches back over, so every output bit
/// equals the single stream's.
void convolveSignal(const float* ir, int len, float* x, int n);
}  // namespace tonelink::clone
