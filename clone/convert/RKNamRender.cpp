#include "clone/convert/RKNamRender.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "audiofile/RKNormalWav.h"
#include "audiofile/RKSampleRate.h"
#include "clone/RKThreads.h"
#include "nam/convnet.h"
#include "nam/nam.h"
#include "nam/wavenet.h"

namespace {

// Process-wide and never switched back: both conversion families render with
// the approximation, so the clone matches what the device will be fitted to.
nam::activations::Activation* tanh_bak = nullptr;

// Once per process: the two conversion families may render at the same time,
// and after the switch every render only reads these settings.
std::once_flag fastTanhOnce;

}  // namespace

void tonelink::clone::useRenderActivations() {
  std::call_once(fastTanhOnce, [] {
    using nam::activations::Activation;
    Activation::using_fast_tanh = true;
    auto& registry = Activation::_activations;
    auto tanh = registry.find("Tanh"), fast = registry.find("Fasttanh");
    if (tanh != registry.end() && fast != registry.end() && tanh->second != fast->second) {
      tanh_bak = tanh->second;
      tanh->second = fast->second;
    }
  });
}

int getNamOutput(std::string modelPath, juce::String inputPath, juce::String outputPath,
                 std::function<void(int, int)> progress, const std::atomic<bool>* cancel) {
  return tonelink::clone::renderModel(modelPath, inputPath, outputPath, progress, cancel, nullptr);
}

int tonelink::clone::renderThreads(const nam::DSP& model, int length) {
  if (!conversionMaySplit()) return 1;
  // A convolutional model's output depends only on its last receptive field
  // of input, so the second half can start on its own after a warm-up; an
  // LSTM's state reaches back without end.
  const bool convolutional = dynamic_cast<const nam::wavenet::WaveNet*>(&model) != nullptr ||
                             dynamic_cast<const nam::convnet::ConvNet*>(&model) != nullptr;
  const int blocks = length / kRenderBlock;
  const int warmup = (model.PrewarmSamples() + 2 * kRenderBlock - 1) / kRenderBlock;
  return convolutional && blocks >= 4 * warmup + 8 ? 2 : 1;
}

bool tonelink::clone::renderResponse(nam::DSP& model, nam::DSP* second, const float* x, int length, float* y,
                                     const std::function<void(int, int)>& progress, const std::atomic<bool>* cancel) {
  // Blocks of kRenderBlock from block `from` to `to` (exclusive) through m;
  // outputs before `keepFrom` are only warming the model up.
  auto run = [&](nam::DSP& m, int from, int to, int keepFrom, const std::function<void()>& blockDone) {
    std::vector<float> in(kRenderBlock, 0.0f), out(kRenderBlock, 0.0f);
    for (int b = from; b < to; ++b) {
      if (cancel != nullptr && cancel->load()) return false;
      const int p = b * kRenderBlock;
      const int n = std::min(kRenderBlock, length - p);
      std::copy(x + p, x + p + n, in.begin());  // the rest of a last block never reaches kept output
      std::fill(in.begin() + n, in.end(), 0.0f);
      m.process(in.data(), out.data(), kRenderBlock);
      if (b >= keepFrom) {
        for (int i = 0; i < n; ++i) y[p + i] = out[static_cast<std::size_t>(i)] * kResponseGain;
        if (blockDone) blockDone();
      }
    }
    return true;
  };
  const int blocks = (length + kRenderBlock - 1) / kRenderBlock;
  const int total = length / kRenderBlock;
  if (second == nullptr) {
    int k = 0;
    return run(model, 0, blocks, 0, [&] {
      if (progress) progress(k, total);
      ++k;
    });
  }
  // Two halves on two threads, the same bits as one pass. Progress stays one
  // call per block, in order, on this thread.
  const int mid = blocks / 2;
  const int warmup = (second->PrewarmSamples() + 2 * kRenderBlock - 1) / kRenderBlock;
  std::atomic<int> secondDone{0};
  bool secondOk = true;
  std::thread worker([&] { secondOk = run(*second, mid - warmup, blocks, mid, [&] { ++secondDone; }); });
  int own = 0, reported = 0;
  auto report = [&](int upTo) {
    for (; reported < upTo; ++reported)
      if (progress) progress(reported, total);
  };
  const bool firstOk = run(model, 0, mid, 0, [&] { report(++own + secondDone.load()); });
  worker.join();
  if (!firstOk || !secondOk) return false;
  report(blocks);
  return true;
}

int tonelink::clone::renderModel(const std::string& modelPath, const juce::String& inputPath,
                                 const juce::String& outputPath, const std::function<void(int, int)>& progress,
                                 const std::atomic<bool>* cancel, juce::String* resampledSignal,
                                 const juce::File& signalAtRate, juce::String* responseFailure) {
  return renderModel(nam::readModelFile(modelPath), inputPath, outputPath, progress, cancel, resampledSignal,
                     signalAtRate, responseFailure);
}

int tonelink::clone::renderModel(const nam::dspData& parsed, const juce::String& inputPath,
                                 const juce::String& outputPath, const std::function<void(int, int)>& progress,
                                 const std::atomic<bool>* cancel, juce::String* resampledSignal,
                                 const juce::File& signalAtRate, juce::String* responseFailure) {
  using tonelink::clone::kRenderBlock;
  useRenderActivations();
  nam::dspData data = parsed;
  std::unique_ptr<nam::DSP> model = nam::get_dsp(data);

  // A file without a rate renders at the default; one with a rate no audio
  // file has (0, -1, 1, 1e12) is refused rather than guessed at.
  const bool rateGiven = data.sample_rate_given;
  if (rateGiven && !tonelink::audiofile::supportedRate(data.expected_sample_rate))
    throw std::runtime_error(
        tonelink::audiofile::rateRefusal("the model's \"sample_rate\" gives", data.expected_sample_rate).toStdString() +
        " (a model file without \"sample_rate\" renders at " + std::to_string(kDefaultModelRate) + " Hz)");
  const float rate = rateGiven ? static_cast<float>(data.expected_sample_rate) : static_cast<float>(kDefaultModelRate);
  juce::String signalFailure;
  auto convertSignal = [&]() -> juce::String {
    if (rate == 44100.0f) return inputPath;
    if (signalAtRate == juce::File()) return getConvertNormalWav(inputPath.toRawUTF8(), rate, &signalFailure);
    if (!juce::File::isAbsolutePath(inputPath) || !juce::File(inputPath).existsAsFile()) {
      signalFailure = "'" + inputPath + "' is not a file";
      return {};
    }
    return tonelink::audiofile::writeNormalWav(juce::File(inputPath), signalAtRate, rate, &signalFailure)
               ? signalAtRate.getFullPathName()
               : juce::String();
  };
  // The stimulus converts to the model's rate while the second copy of a
  // split-rendered model loads; neither reads what the other writes.
  const bool split = renderThreads(*model, std::numeric_limits<int>::max()) > 1;  // any long enough signal
  std::future<juce::String> converted;
  if (split) converted = std::async(std::launch::async, convertSignal);
  std::unique_ptr<nam::DSP> second;
  if (split) {
    nam::dspData again = parsed;
    second = nam::get_dsp(again);
    second->Reset(static_cast<double>(rate), kRenderBlock);
  }
  const juce::String signalPath = split ? converted.get() : convertSignal();
  if (signalPath.isEmpty()) throw std::runtime_error("Test signal cannot be used: " + signalFailure.toStdString());
  if (resampledSignal != nullptr && rate != 44100.0f) *resampledSignal = signalPath;
  model->Reset(static_cast<double>(rate), kRenderBlock);

  auto reader = tonelink::audiofile::openAudioReader(juce::File(signalPath));
  if (reader == nullptr) throw std::runtime_error("Test signal cannot be read: " + signalPath.toStdString());
  const juce::int64 claimed = std::max<juce::int64>(0, reader->lengthInSamples);
  const int length = static_cast<int>(std::min<juce::int64>(claimed, juce::File(signalPath).getSize()));
  const double signalRate = reader->sampleRate;
  if (!tonelink::audiofile::supportedRate(signalRate))
    throw std::runtime_error("Test signal cannot be used: " +
                             tonelink::audiofile::rateRefusal("'" + signalPath + "' claims", signalRate).toStdString());
  const auto signal = tonelink::audiofile::newSignalBuffer(1, length);
  juce::AudioBuffer<float>& x = *signal;
  if (length > 0 && !reader->read(&x, 0, length, 0, true, false))
    throw std::runtime_error("Test signal cannot be read: " + signalPath.toStdString());
  reader.reset();
  if (const int bad = tonelink::audiofile::firstNonFinite(x.getReadPointer(0), length); bad >= 0)
    throw std::runtime_error("Test signal cannot be used: " +
                             tonelink::audiofile::nonFiniteRefusal(signalPath, bad).toStdString());

  std::vector<float> y = tonelink::audiofile::newSignal(static_cast<std::size_t>(length));
  if (renderThreads(*model, length) < 2) second.reset();
  if (!renderResponse(*model, second.get(), x.getReadPointer(0), length, y.data(), progress, cancel)) return -1;
  if (cancel != nullptr && cancel->load()) return static_cast<int>(rate);
  // Whole or not at all; a response that cannot be written leaves nothing
  // behind for the analysis to take (it refuses a missing file).
  float* channels[2] = {y.data(), y.data()};
  const juce::AudioBuffer<float> both(channels, 2, length);
  juce::String failure;
  if (!tonelink::audiofile::writeWavFile(juce::File(outputPath), both, static_cast<double>(static_cast<int>(signalRate)),
                                         16, &failure)) {
    juce::File(outputPath).deleteFile();
    if (responseFailure != nullptr) *responseFailure = failure;
  }
  return static_cast<int>(rate);
}
