// One device's input path (frame decoding, transfer reassembly, the queue's
// and the firmware updater's answer handling) fed through the same entry the
// MIDI input uses, with host commands and host-driven ticks interleaved.
// Input: a list of DeviceOp records (FuzzSupport.h).
#include <cstdlib>
#include <memory>

#include "device/RKDevice.h"
#include "link/RKFrame.h"
#include "firmware/FirmwareImage.h"
#include "fuzz/FuzzSupport.h"
#include "tests/support/ScriptedPorts.h"

using namespace tonelink::fuzz;

namespace {

std::string imagePath() {
  // Built on the first call and reused for the rest of the process, so later update operations
  // cost no file writing.
  static const std::string path = [] {
    // Payloads of 45 and 3 bytes grow by two prefix bytes in the updater; at 19 bytes a chunk, 47
    // needs three data frames and 5 needs one, covering both split and single-frame sections.
    const auto image = tonelink::firmware::buildImage(tonelink::test::ScriptedPorts::kName, 'V', 1, 0, 1,
                                                      {{1, Bytes(45, 0x5A)}, {7, Bytes(3, 0xA5)}});
    return writeScratch("image.bin", image.data(), image.size()).string();
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tonelink::test::ScriptedPorts ports;
  // Must run before the device is created, so that HOME and the cache folder already point at the
  // scratch folder.
  scratchDir();
  Reader in(data, size);
  auto device = std::make_unique<RKDevice>(ports.inputId(), ports.outputId());
  // The first hook has to free the bytes it is handed, or each delivery would leak.
  device->setHooks([](RKDevice*, int, const uint8_t* bytes, int, int) { std::free(const_cast<uint8_t*>(bytes)); },
                   [](RKDevice*, int, int, int) {}, [](RKDevice*, int) {});
  device->setProcessCallback([](RKDevice*, int, int, int, int) {});
  int ops = 0;
  // At most 511 operations run, which bounds the time one input can take.
  while (!in.empty() && ++ops < 512) {
    // The remainder maps every byte to an operation: 255 % 7 is 3, a kSend.
    switch (in.byte() % kOpCount) {
      case kRawMessage: {
        const Bytes b = in.take(in.byte());
        if (!b.empty()) ports.inject(b);
        break;
      }
      case kFrame: {
        // Separate declarators fix the reading order; as call arguments, the two reads could
        // happen in either order.
        const int total = in.byte(), index = in.byte();
        const Bytes payload = in.take(in.byte() % 64);
        ports.inject(tonelink::frame::buildFrame(total, index, payload.data(), static_cast<int>(payload.size()), true));
        break;
      }
      case kTicks:
        // Counting down through zero adds one tick: a byte of 3 gives 25, and 0 still gives one.
        for (int i = in.byte() * 8; i >= 0; --i) device->timerCallback(0);
        break;
      case kSend: {
        const uint8_t address = in.byte(), command = in.byte();
        const Bytes payload = in.take(in.byte());
        device->addSendMessage(address, payload.data(), static_cast<int>(payload.size()), command);
        break;
      }
      case kCompress: {
        const uint8_t flags = in.byte();
        device->setDeviceCompress(flags & 1);
        if (flags & 2) device->setConnectionStatus(-1);  // compression applies only to a status other than 0
        break;
      }
      case kFirmwareTicks:
        for (int i = in.byte(); i >= 0; --i) device->firmwareTimerStep();
        break;
      case kStartUpdate:
        device->startUpdateFirmware(imagePath().c_str());
        break;
    }
    ports.takeSent();
  }
  // The device goes before the last drain, so nothing sent during its destruction stays in the
  // static ports for the next input.
  device.reset();
  ports.takeSent();
  return 0;
}
