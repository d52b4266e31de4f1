// The device's amp chain as RKKPA runs it: biquads with the device's gain
// staging, polyphase IIR half-band resamplers around the waveshaper, and the
// equaliser convolutions.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "clone/chain/RKConvolver.h"
#include "clone/chain/RKKPA.h"
#include "clone/RKThreads.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Half-band stages: a row lists chain A's allpass coefficients, then chain
// B's, then zeros. Only stages 0 and 1 are run (4x); rows 2 and 3 complete
// the device's tables.
constexpr int RK_NUM_STAGES_UP_IIR[4] = {7, 5, 4, 4};
constexpr float RK_COEFFS_UP_IIR[4][7] = {
    {0.045728147f, 0.3325011f, 0.66320205f, 0.93385583f, 0.16808754f, 0.5044857f, 0.80378085f},
    {0.05423078f, 0.39879698f, 0.86291784f, 0.19969958f, 0.62109685f, 0.0f, 0.0f},
    {0.079866424f, 0.54532367f, 0.28382933f, 0.8344119f, 0.0f, 0.0f, 0.0f},
    {0.079866424f, 0.54532367f, 0.28382933f, 0.8344119f, 0.0f, 0.0f, 0.0f},
};
constexpr int RK_NUM_STAGES_DOWN_IIR[4] = {6, 4, 3, 3};
constexpr float RK_COEFFS_DOWN_IIR[4][6] = {
    {0.054217525f, 0.38308734f, 0.74872094f, 0.19679797f, 0.5731364f, 0.9142937f},
    {0.07076595f, 0.51316756f, 0.2578531f, 0.81731737f, 0.0f, 0.0f},
    {0.114474945f, 0.7699432f, 0.3978367f, 0.0f, 0.0f, 0.0f},
    {0.114474945f, 0.7699432f, 0.3978367f, 0.0f, 0.0f, 0.0f},
};

// allpassChain with the section count fixed at compile time, so the chains of
// one sample unroll and interleave; the arithmetic per section is the same.
template <int N>
inline float chainOf(float x, const float* c, float* s) {
  for (int i = 0; i < N; ++i) {
    const float y = c[i] * x + s[i];
    s[i] = x - c[i] * y;
    x = y;
  }
  return x;
}

}  // namespace

void RKKPA::shapeBlock(float* x, int n) {
  if (upStages[0] != 7 || upStages[1] != 5 || downStages[1] != 4 || downStages[0] != 6) {
    for (int i = 0; i < n; ++i) x[i] = shapeOversampled(x[i]);
    return;
  }
  // shapeOversampled unrolled for the device's stage sizes (7, 5 up; 4, 6
  // down), with the section memories in locals for the block.
  float u0[7], u1[5], d1[4], d0[6];
  std::copy(upState[0], upState[0] + 7, u0);
  std::copy(upState[1], upState[1] + 5, u1);
  std::copy(downState[1], downState[1] + 4, d1);
  std::copy(downState[0], downState[0] + 6, d0);
  float delay1 = downDelay[1], delay0 = downDelay[0];
  const float *cu0 = upCoeffs[0], *cu1 = upCoeffs[1], *cd1 = downCoeffs[1], *cd0 = downCoeffs[0];
  const float sh[4] = {shaper[0], shaper[1], shaper[2], shaper[3]};
  float o[4] = {};
  for (int i = 0; i < n; ++i) {
    const float v = x[i];
    const float t0 = chainOf<4>(v, cu0, u0), t1 = chainOf<3>(v, cu0 + 4, u0 + 4);
    o[0] = chainOf<3>(t0, cu1, u1);
    o[1] = chainOf<2>(t0, cu1 + 3, u1 + 3);
    o[2] = chainOf<3>(t1, cu1, u1);
    o[3] = chainOf<2>(t1, cu1 + 3, u1 + 3);
    for (float& e : o) e = shaperCurve(sh, e);
    const float a0 = chainOf<2>(o[0], cd1, d1), b0 = chainOf<2>(o[1], cd1 + 2, d1 + 2);
    const float h0 = (a0 + delay1) * 0.5f;
    delay1 = b0;
    const float a1 = chainOf<2>(o[2], cd1, d1), b1 = chainOf<2>(o[3], cd1 + 2, d1 + 2);
    const float h1v = (a1 + delay1) * 0.5f;
    delay1 = b1;
    const float a = chainOf<3>(h0, cd0, d0), b = chainOf<3>(h1v, cd0 + 3, d0 + 3);
    x[i] = (a + delay0) * 0.5f;
    delay0 = b;
  }
  std::copy(u0, u0 + 7, upState[0]);
  std::copy(u1, u1 + 5, upState[1]);
  std::copy(d1, d1 + 4, downState[1]);
  std::copy(d0, d0 + 6, downState[0]);
  downDelay[1] = delay1, downDelay[0] = delay0;
  if (n > 0) std::copy(o, o + 4, overBuf);
}

void RKKPA::iirUpX2(const float* in, int n, float* out, int numStages, const float* coeffs, float* state) {
  const int nA = (numStages + 1) / 2, nB = numStages - nA;
  for (int i = 0; i < n; ++i) {
    const float x = in[i];
    out[2 * i] = allpassChain(x, coeffs, state, nA);
    out[2 * i + 1] = allpassChain(x, coeffs + nA, state + nA, nB);
  }
}

void RKKPA::iirDownX2(const float* in, float* out, int n, int numStages, const float* coeffs, float* state,
                      float* delay) {
  const int nA = (numStages + 1) / 2, nB = numStages - nA;
  for (int k = 0; k < n; ++k) {
    const float a = allpassChain(in[2 * k], coeffs, state, nA);
    const float b = allpassChain(in[2 * k + 1], coeffs + nA, state + nA, nB);
    out[k] = (a + *delay) * 0.5f;
    *delay = b;
  }
}

void RKKPA::runBiquad(const double b[3], const double a[2], double state[3], float* x, int n) {
  double w1 = state[0], w2 = state[1];
  for (int i = 0; i < n; ++i) {
    // The device filters a 1000x signal and scales back through float on both sides.
    const double w = 1000.0 * static_cast<double>(x[i]) - a[0] * w1 - a[1] * w2;
    const double y = b[0] * w + b[1] * w1 + b[2] * w2;
    x[i] = static_cast<float>(static_cast<double>(static_cast<float>(y)) * 0.001);
    w2 = w1;
    w1 = w;
  }
  state[0] = w1;
  state[1] = w2;
}

float RKKPA::shapeOversampled(float x) {
  float two[2];
  iirUpX2(&x, 1, two, upStages[0], upCoeffs[0], upState[0]);
  iirUpX2(two, 2, overBuf, upStages[1], upCoeffs[1], upState[1]);
  for (int i = 0; i < 4; ++i) overBuf[i] = shaperCurve(shaper, overBuf[i]);
  iirDownX2(overBuf, two, 2, downStages[1], downCoeffs[1], downState[1], &downDelay[1]);
  float y = 0.0f;
  iirDownX2(two, &y, 1, downStages[0], downCoeffs[0], downState[0], &downDelay[0]);
  return y;
}

void RKKPA::resetRunState() {
  std::fill(std::begin(preState), std::end(preState), 0.0);
  std::fill(std::begin(lcState), std::end(lcState), 0.0);
  std::copy(std::begin(RK_NUM_STAGES_UP_IIR), std::end(RK_NUM_STAGES_UP_IIR), upStages);
  std::copy(std::begin(RK_NUM_STAGES_DOWN_IIR), std::end(RK_NUM_STAGES_DOWN_IIR), downStages);
  std::memcpy(upCoeffs, RK_COEFFS_UP_IIR, sizeof upCoeffs);
  std::memcpy(downCoeffs, RK_COEFFS_DOWN_IIR, sizeof downCoeffs);
  std::memset(upState, 0, sizeof upState);
  std::memset(downState, 0, sizeof downState);
  std::fill(std::begin(downDelay), std::end(downDelay), 0.0f);
  std::fill(std::begin(overBuf), std::end(overBuf), 0.0f);
}

void RKKPA::runModel(float* signal, int n, bool withInputEq, bool withOutputEq) {
  if (signal == nullptr || n <= 0) return;
  resetRunState();
  const int eq1Taps = std::min(h1Len, static_cast<int>(h1.size()));
  constexpr int kChunk = 64 * 64;  // whole convolver blocks, so chunking changes no arithmetic
  if (!withInputEq || n < 16 * kChunk || !tonelink::clone::conversionMaySplit()) {
    runBiquad(preB, preA, preState, signal, n);
    if (withInputEq) tonelink::clone::convolveSignal(h1.data(), eq1Taps, signal, n);
    shapeBlock(signal, n);
    runBiquad(lcB, lcA, lcState, signal, n);
  } else {
    // Two-stage pipeline over chunks: pre-filter and input equaliser on a
    // helper thread, the oversampled waveshaper and low-cut here, each stage
    // running over the samples in order exactly as the sequential form does.
    // A mutex and condition variable, not atomic wait/notify: the x86_64
    // macOS slice targets 10.14, whose libc++ has no atomic waiting.
    std::mutex readyLock;
    std::condition_variable readyMoved;
    int ready = 0;
    std::thread front([&] {
      auto conv = std::make_unique<ir_instance_f32>();
      float scratch[tonelink::clone::kConvBlock];
      convolverInit(conv.get(), h1.data(), eq1Taps);
      for (int start = 0; start < n; start += kChunk) {
        const int len = std::min(kChunk, n - start);
        runBiquad(preB, preA, preState, signal + start, len);
        tonelink::clone::convolverProcessSignal(conv.get(), scratch, signal + start, len);
        {
          const std::lock_guard<std::mutex> lock(readyLock);
          ready = start + len;
        }
        readyMoved.notify_one();
      }
      convolverFree(conv.get());
    });
    for (int start = 0; start < n; start += kChunk) {
      const int end = std::min(start + kChunk, n);
      {
        std::unique_lock<std::mutex> lock(readyLock);
        readyMoved.wait(lock, [&] { return ready >= end; });
      }
      shapeBlock(signal + start, end - start);
      runBiquad(lcB, lcA, lcState, signal + start, end - start);
    }
    front.join();
  }
  if (withOutputEq) tonelink::clone::convolveSignal(h2.data(), std::min(h2Len, static_cast<int>(h2.size())), signal, n);
}
