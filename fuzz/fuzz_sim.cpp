// The simulated device's decoder: frames from a host (faulty or hostile),
// including its firmware update mode. Input: records of a kind byte, then
// either raw message bytes or a well-formed frame's total, index and payload.
#include "fuzz/FuzzSupport.h"
#include "link/RKFrame.h"
#include "sim/RKSimDevice.h"

using namespace tonelink::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(data, size);
  tonelink::sim::RKSimDevice sim;
  const uint8_t faults = in.byte();
  sim.setFaults({faults & 3, (faults >> 2) & 3, (faults >> 4) & 3});
  sim.setRegister(in.byte(), in.take(in.byte() % 64));
  while (!in.empty()) {
    Bytes message;
    if (in.byte() & 1) {
      message = in.take(in.byte());
    } else {
      const int total = in.byte(), index = in.byte();
      const Bytes payload = in.take(in.byte() % 64);
      message = tonelink::frame::buildFrame(total, index, payload.data(), static_cast<int>(payload.size()), true);
    }
    for (const auto& answer : sim.receive(message.data(), message.size()))
      if (answer.size() < 2 || answer.front() != 0xF0 || answer.back() != 0xF7) __builtin_trap();
  }
  (void)sim.lastUpdate();
  return 0;
}
