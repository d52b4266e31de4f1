// Model rendering: plays a test signal through a neural amp model file and
// records the response (x 0.31) as a 16-bit stereo WAV file.
#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <string>

namespace nam {
class DSP;
struct dspData;
}

/// Renders inputPath (first channel) through the model at modelPath (UTF-8)
/// at the model's rate R (kDefaultModelRate when the file gives none), in 1024-frame
/// blocks, calling progress(k, n) after each block and reading cancel before
/// each block and once after the last. Writes outputPath (both channels equal
/// the response, at the signal file's rate) and returns (int)R, or -1 when
/// cancelled (nothing written). Model-load failures and an unreadable test
/// signal throw (std::runtime_error or the JSON library's exceptions).
int getNamOutput(std::string modelPath, juce::String inputPath, juce::String outputPath,
                 std::function<void(int, int)> progress, const std::atomic<bool>* cancel);

namespace tonelink::clone {
/// Rate a model file without "sample_rate" renders at.
constexpr int kDefaultModelRate = 48000;
/// Output gain applied to the model's response.
constexpr float kResponseGain = 0.31f;
/// Frames per rendered block (also the Reset size).
constexpr int kRenderBlock = 1024;

/// Switches the model kit to the fast tanh approximation the renders use, once
/// per process (safe from any thread; later calls only wait for the first).
void useRenderActivations();

/// getNamOutput that also hands back, in resampledSignal (when not null), the
/// file of the test signal at the model's rate when rendering made one: the
/// cache folder's "<rate>.wav", or signalAtRate when given (so that
/// conversions running side by side never share a file).
/// A model "sample_rate" outside 8000..384000 Hz, a test signal at such a
/// rate or holding a non-finite sample throw std::runtime_error naming the
/// cause. A response that cannot be written whole leaves no file at
/// outputPath, and the reason in responseFailure (when not null).
int renderModel(const std::string& modelPath, const juce::String& inputPath, const juce::String& outputPath,
                const std::function<void(int, int)>& progress, const std::atomic<bool>* cancel,
                juce::String* resampledSignal, const juce::File& signalAtRate = {},
                juce::String* responseFailure = nullptr);
/// The same from a model file already read (nam::readModelFile): each render
/// builds its own instances from it, so the file is parsed once.
int renderModel(const nam::dspData& model, const juce::String& inputPath, const juce::String& outputPath,
                const std::function<void(int, int)>& progress, const std::atomic<bool>* cancel,
                juce::String* resampledSignal, const juce::File& signalAtRate = {},
                juce::String* responseFailure = nullptr);
/// Threads renderModel renders model with for length samples: 2 for a
/// WaveNet or ConvNet long enough to pay (when conversionMaySplit()), else 1.
int renderThreads(const nam::DSP& model, int length);

/// Renders length samples of x through model into y (times kResponseGain) in
/// kRenderBlock blocks, one progress call per block in order on the calling
/// thread. With second (a fresh instance of the same convolutional model, Reset
/// alike), the second half runs on another thread after a warm-up over the
/// receptive field: the same bits as one pass. False when cancelled.
bool renderResponse(nam::DSP& model, nam::DSP* second, const float* x, int length, float* y,
                    const std::function<void(int, int)>& progress, const std::atomic<bool>* cancel);
}  // namespace tonelink::clone
