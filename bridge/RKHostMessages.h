// The four kinds of host message: int32/int64 arrays posted to a device's
// Dart port. Element 0 is the kind (int32), element 1 the host's tag (int64),
// element 2 the device handle (int64). Posting copies the message; nothing
// here keeps a reference after returning. Safe to call from any thread, but
// never while holding a device lock (the VM's post may block briefly).
#pragma once

#include <cstdint>

namespace tonelink::host {

enum HostMessageKind : int32_t {
  HOST_MSG_CONNECTION = 0,
  HOST_MSG_INCOMING = 1,
  HOST_MSG_PROCESS = 2,
  HOST_MSG_SEND_RESULT = 3,
};

/// Kind 0 {0, tag, device, value}; posted only when tag is not 0.
void postConnection(int64_t port, int64_t connectionTag, const void* device, int32_t value);

/// Kind 1 {1, tag, device, address, bytes address, count, command}. The bytes
/// (malloc'd by the caller, or null when count is 0) pass to the host when
/// this returns true; on false (the VM refused the post) they are still the
/// caller's to free. The other kinds' refused posts need nothing.
bool postIncoming(int64_t port, int64_t incomingTag, const void* device, int32_t address,
                  const uint8_t* bytes, int32_t count, int32_t command);

/// Kind 2 {2, tag, device, v1, v2, v3, v4}: progress (status, done, total, job kind).
void postProcess(int64_t port, int64_t processTag, const void* device, int32_t v1, int32_t v2,
                 int32_t v3, int32_t v4);

/// Kind 3 {3, tag, device, address, id, result}: a queued message ended.
void postSendResult(int64_t port, int64_t sendResultTag, const void* device, int32_t address,
                    int32_t id, int32_t result);

}  // namespace tonelink::host
