// Model files: the loader (JSON, version, architecture, config, weights) and
// get_dsp on any bytes, then a short render through whatever loads.
#include <cmath>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "nam/nam.h"

using namespace tonelink::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto path = writeScratch("model.nam", data, size);
  std::unique_ptr<nam::DSP> model;
  try {
    model = nam::get_dsp(path.string());
  } catch (const std::exception&) {
    return 0;  // the documented way a model file is refused
  }
  if (!model) __builtin_trap();  // failure reported as success
  try {
    model->Reset(48000.0, 64);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  std::vector<float> inBuf(200), outBuf(200);
  for (size_t i = 0; i < inBuf.size(); ++i) inBuf[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  model->process(inBuf.data(), outBuf.data(), 64);
  model->process(inBuf.data() + 64, outBuf.data() + 64, 136);  // larger than the Reset size
  return 0;
}
