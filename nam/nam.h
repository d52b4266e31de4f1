// The neural amp model kit: loads ".nam" files (versions 0.5.x) and renders
// audio through them.
//
//   nam::activations::Activation::enable_fast_tanh();  // optional, before loading
//   auto model = nam::get_dsp(utf8Path);
//   model->Reset(rate, 1024);
//   model->process(in, out, frames);
//
// Architectures: WaveNet, LSTM, ConvNet and Linear. Models expect audio at
// GetExpectedSampleRate() (-1 when unknown) and never resample.
#pragma once

#include "nam/activations.h"
#include "nam/dsp.h"
#include "nam/get_dsp.h"
