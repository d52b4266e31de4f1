// Linked against tonelink_clone alone (see tests/CMakeLists.txt): every
// function the cloning subsystem declares must have its body there.
#include "clone/convert/RKNamConvert.h"

int main(int argc, char**) {
  // Never run: the test only builds it. argc keeps the calls from being folded away.
  if (argc > 100) {
    const auto job = tonelink::clone::convertModel({}, {}, std::string(), {}, nullptr);
    return job.record != nullptr ? 1 : 0;
  }
  return 0;
}
