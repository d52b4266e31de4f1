// Stands in for the Dart VM: a DL table whose Dart_PostCObject records every
// posted message, so the tool can act as a host of the library.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace tonelink::cli {

struct HostMessage {
  int64_t port = 0;
  std::vector<int64_t> values;  // element values in order; element 0 is the kind
};

class CliHost {
 public:
  /// Binds the library to this host (InitDartApiDL); returns its result.
  static intptr_t bind();

  /// Messages posted so far (all ports), oldest first.
  static std::vector<HostMessage> messages();

  /// Called (on the posting thread) for every message as it arrives.
  static void setListener(std::function<void(const HostMessage&)> listener);
};

}  // namespace tonelink::cli
