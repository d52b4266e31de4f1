/*
 * Renders a test signal through a neural amp model and writes the response as a 16-bit WAV with
 * the same samples on both channels. The activation switch comes first, then the model is loaded,
 * because its sample rate decides whether the signal must be converted. The signal is read whole,
 * run through the model in fixed blocks and scaled by kResponseGain. Unreadable input throws,
 * while a cancel seen between blocks returns -1; otherwise the result is the model's rate in whole
 * Hz.
 */
#include "clone/RKNamRender.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "audiofile/RKNormalWav.h"
#include "nam/nam.h"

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
    // Both names must exist and still differ, so tanh_bak can only receive the activation that was
    // registered before the switch.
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

int tonelink::clone::renderModel(const std::string& modelPath, const juce::String& inputPath,
                                 const juce::String& outputPath, const std::function<void(int, int)>& progress,
                                 const std::atomic<bool>* cancel, juce::String* resampledSignal) {
  using tonelink::clone::kRenderBlock;
  useRenderActivations();
  nam::dspData data;
  std::unique_ptr<nam::DSP> model = nam::get_dsp(std::filesystem::u8path(modelPath), data);

  float rate = static_cast<float>(model->GetExpectedSampleRate());
  // Written as a negated test so that NaN, like zero or a negative rate, falls back to 48000.
  if (!(rate > 0.0f)) rate = 48000.0f;
  const juce::String signalPath = rate == 44100.0f ? inputPath : getConvertNormalWav(inputPath.toRawUTF8(), rate);
  if (signalPath.isEmpty()) throw std::runtime_error("Test signal cannot be read: " + inputPath.toStdString());
  // Set only when a converted copy was made; at 44100 Hz the caller's string keeps its value.
  if (resampledSignal != nullptr && rate != 44100.0f) *resampledSignal = signalPath;
  model->Reset(static_cast<double>(rate), kRenderBlock);

  auto reader = tonelink::audiofile::openAudioReader(juce::File(signalPath));
  if (reader == nullptr) throw std::runtime_error("Test signal cannot be read: " + signalPath.toStdString());
  const juce::int64 claimed = std::max<juce::int64>(0, reader->lengthInSamples);
  // A header can claim more samples than the file holds, so the length is capped at one sample per
  // byte of file: a claim of 2000000000 in a 1000-byte file allocates 1000.
  const int length = static_cast<int>(std::min<juce::int64>(claimed, juce::File(signalPath).getSize()));
  const double signalRate = reader->sampleRate;
  juce::AudioBuffer<float> x(1, length);
  x.clear();
  if (length > 0 && !reader->read(&x, 0, length, 0, true, false))
    throw std::runtime_error("Test signal cannot be read: " + signalPath.toStdString());
  reader.reset();

  std::vector<float> y(static_cast<std::size_t>(length), 0.0f);
  std::vector<float> in(kRenderBlock, 0.0f), out(kRenderBlock, 0.0f);
  const float* source = x.getReadPointer(0);
  for (int p = 0; p < length; p += kRenderBlock) {
    if (cancel != nullptr && cancel->load()) return -1;
    const int n = std::min(kRenderBlock, length - p);
    std::copy(source + p, source + p + n, in.begin());  // the rest of a last block never reaches kept output
    model->process(in.data(), out.data(), kRenderBlock);
    for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(p + i)] = out[static_cast<std::size_t>(i)] * tonelink::clone::kResponseGain;
    // Counts from 0 and rounds the total down: a signal of two and a half blocks reports 0, 1 and
    // 2 of 2, one of exactly two blocks 0 and 1 of 2.
    if (progress) progress(p / kRenderBlock, length / kRenderBlock);
  }
  // Last point where a cancel leaves an earlier output file in place; the next step deletes it.
  if (cancel != nullptr && cancel->load()) return static_cast<int>(rate);

  const juce::File file(outputPath);
  file.deleteFile();
  auto stream = std::make_unique<juce::FileOutputStream>(file, 16384);
  if (stream->openedOk()) {
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(
        stream.get(), static_cast<double>(static_cast<int>(signalRate)), juce::AudioChannelSet::stereo(), 16, {}, 0));
    if (writer != nullptr) {
      // A writer that was created owns the stream, so it is released here to avoid a double
      // delete. Without a writer, the unique_ptr still frees it.
      stream.release();
      float* channels[2] = {y.data(), y.data()};
      // Refers to y's memory without copying it, so y must outlive the write.
      juce::AudioBuffer<float> both(channels, 2, length);
      writer->writeFromAudioSampleBuffer(both, 0, length);
    }
  }
  return static_cast<int>(rate);
}
