// The drum device: the drum source on the system's default audio output.
// Host-side changes to the player take the source player's render lock, which
// every audio callback holds, so a block never sees half a change.
#include <cmath>

#include "bridge/RKFileLog.h"
#include "bridge/RKTicks.h"
#include "drum/RKDrumTools.h"

void RKDrumSourcePlayer::audioDeviceIOCallbackWithContext(const float* const* inputChannelData, int numInputChannels,
                                                          float* const* outputChannelData, int numOutputChannels,
                                                          int numSamples,
                                                          const juce::AudioIODeviceCallbackContext& context) {
  const juce::ScopedLock sl(renderLock);
  AudioSourcePlayer::audioDeviceIOCallbackWithContext(inputChannelData, numInputChannels, outputChannelData,
                                                      numOutputChannels, numSamples, context);
}

void RKDrumSourcePlayer::audioDeviceAboutToStart(juce::AudioIODevice* device) {
  const juce::ScopedLock sl(renderLock);
  AudioSourcePlayer::audioDeviceAboutToStart(device);
}

void RKDrumSourcePlayer::audioDeviceStopped() {
  const juce::ScopedLock sl(renderLock);
  AudioSourcePlayer::audioDeviceStopped();
}

RKDrumDevice::RKDrumDevice(std::unique_ptr<juce::AudioIODeviceType> outputType) {
  // Device types post change notices to the message side (macOS needs it).
  tonelink::ticks::ensureMessageManager();
  // With a type added first the manager creates none of the platform's.
  if (outputType != nullptr) deviceManager.addAudioDeviceType(std::move(outputType));
  outputError = deviceManager.initialiseWithDefaultDevices(0, 2);
  if (!hasOutput())
    outputError = outputError.isEmpty() ? "the system offers no audio output device"
                                        : "no audio output device opened: " + outputError;
  audioSourcePlayer.setSource(&drumSource);
  deviceManager.addAudioCallback(&audioSourcePlayer);
  auto* device = deviceManager.getCurrentAudioDevice();
  RKFileLog::instance()->Log(device != nullptr ? "drum output-----" + device->getName() + " at " +
                                                     juce::String(device->getCurrentSampleRate()) + " Hz"
                                               : "drum output-----" + outputError,
                             RKFileLog::DBGL_INFO);
}

RKDrumDevice::~RKDrumDevice() {
  deviceManager.removeAudioCallback(&audioSourcePlayer);
  deviceManager.closeAudioDevice();
  audioSourcePlayer.setSource(nullptr);
}

bool RKDrumDevice::openMidiFilePath(const juce::String& path) {
  {
    const juce::ScopedLock sl(audioSourcePlayer.renderLock);
    drumSource.player->stop();
  }
  // The file is read without the lock; only installing it takes it.
  juce::MidiFile file;
  if (!JuceMidiFilePlayer::readPatternFile(path, file)) return false;
  const juce::ScopedLock sl(audioSourcePlayer.renderLock);
  drumSource.player->setMidiFileObject(file);
  return true;
}

void RKDrumDevice::play(int loopFlag) {
  const juce::AudioDeviceManager::AudioDeviceSetup setup = deviceManager.getAudioDeviceSetup();
  const juce::ScopedLock sl(audioSourcePlayer.renderLock);
  drumSource.player->loop = (loopFlag & 0xff) == 1;
  drumSource.prepareToPlay(setup.bufferSize, std::trunc(setup.sampleRate));
}

void RKDrumDevice::stop() {
  const juce::ScopedLock sl(audioSourcePlayer.renderLock);
  drumSource.stopPlay();
}

void RKDrumDevice::setBpm(int newBpm) {
  const juce::ScopedLock sl(audioSourcePlayer.renderLock);
  drumSource.player->setBpm(newBpm);
}

void RKDrumDevice::setVelocity(int newVelocity) {
  const juce::ScopedLock sl(audioSourcePlayer.renderLock);
  drumSource.player->setVelocity(newVelocity);
}

int RKDrumDevice::getVelocity() const {
  const juce::ScopedLock sl(audioSourcePlayer.renderLock);
  return drumSource.player->velocity;
}

bool RKDrumDevice::hasOutput() const { return deviceManager.getCurrentAudioDevice() != nullptr; }
