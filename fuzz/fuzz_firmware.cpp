// Firmware image files: the header and section table checks, the export
// checks on the file, then a whole transfer of any image the device accepts,
// answered by the simulated device.
#include <memory>

#include "device/RKDevice.h"
#include "firmware/FirmwareImage.h"
#include "fuzz/FuzzSupport.h"
#include "sim/RKSimDevice.h"
#include "tests/support/ScriptedPorts.h"
#include "tonelink.h"

using namespace tonelink::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static tonelink::test::ScriptedPorts ports;
  const Bytes image(data, data + size);
  const FirmwareHeader header = tonelink::firmware::parseHeader(image.data(), image.size());
  std::string error;
  const auto table = tonelink::firmware::parseSections(header, image, error);
  if (table)
    for (const auto& s : *table)
      if (s.dataStart > size || static_cast<size_t>(s.entry.dataLength) > size - s.dataStart) __builtin_trap();
  (void)header.versionText();

  const std::string path = writeScratch("image.bin", data, size).string();
  (void)getVersionStringForFilePath(path.c_str());
  auto device = std::make_unique<RKDevice>(ports.inputId(), ports.outputId());
  device->setProcessCallback([](RKDevice*, int, int, int, int) {});
  (void)isRealFirmwareWithDeviceName(device.get(), path.c_str(), tonelink::test::ScriptedPorts::kName);
  const int started = device->startUpdateFirmware(path.c_str());
  if (started == 0 && !table) __builtin_trap();  // a refused table must never be walked
  tonelink::sim::RKSimDevice peer;
  for (int step = 0; started == 0 && device->mode() == 2 && step < 4000; ++step) {
    device->firmwareTimerStep();
    for (const auto& sent : ports.takeSent())
      for (const auto& answer : peer.receive(sent.data(), sent.size())) ports.inject(answer);
  }
  device.reset();
  ports.takeSent();
  return 0;
}
