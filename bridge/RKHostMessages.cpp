/*
 * Turns device events into flat integer arrays and posts them to a Dart port. Each public function
 * lists its fields as elements marked 32 or 64 bits wide, and one shared helper builds the VM's
 * message from that list and sends it. Only the incoming path passes the outcome of the post back
 * to its caller.
 */
#include "bridge/RKHostMessages.h"

#include <array>
#include <cinttypes>
#include <cstdio>
#include <initializer_list>

#include "bridge/DartApiDL.h"
#include "bridge/RKFileLog.h"

namespace tonelink::host {
namespace {

struct Element {
  bool wide;  // int64 when true, int32 otherwise
  int64_t value;
};

constexpr Element i32(int64_t v) { return {false, v}; }
constexpr Element i64(int64_t v) { return {true, v}; }
// The pointer is only turned into a number here, never dereferenced.
int64_t handle(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

// The array lives on this stack frame only: the VM copies it during the call.
// False when the VM refused it (port 0 before registration, a closed port).
bool post(int64_t port, std::initializer_list<Element> elements) {
  // Seven fits the longest messages, incoming and process; elements past it are dropped without an
  // error, so raise it before adding a field to either.
  constexpr std::size_t kMax = 7;
  std::array<Dart_CObject, kMax> values{};
  std::array<Dart_CObject*, kMax> pointers{};
  std::size_t n = 0;
  for (const Element& e : elements) {
    if (n == kMax) break;
    if (e.wide) {
      values[n].type = Dart_CObject_kInt64;
      values[n].value.as_int64 = e.value;
    } else {
      values[n].type = Dart_CObject_kInt32;
      values[n].value.as_int32 = static_cast<int32_t>(e.value);
    }
    // The VM takes an array of pointers; these stay valid because values has a fixed size and
    // never moves.
    pointers[n] = &values[n];
    ++n;
  }
  Dart_CObject message{};
  message.type = Dart_CObject_kArray;
  message.value.as_array.length = static_cast<intptr_t>(n);
  message.value.as_array.values = pointers.data();
  return dart::postCObject(port, &message);
}

void printTimestamp(const char* prefix) {
  // PRId64 matches the cast to int64_t on every platform, whatever type that is.
  std::printf("%sCurrent timestamp: %" PRId64 "\n", prefix, static_cast<int64_t>(juce::Time::currentTimeMillis()));
  std::fflush(stdout);
}

}  // namespace

void postConnection(int64_t port, int64_t connectionTag, const void* device, int32_t value) {
  if (connectionTag == 0) return;
  post(port, {i32(HOST_MSG_CONNECTION), i64(connectionTag), i64(handle(device)), i32(value)});
}

bool postIncoming(int64_t port, int64_t incomingTag, const void* device, int32_t address,
                  const uint8_t* bytes, int32_t count, int32_t command) {
  printTimestamp("\nonIncoming\n");
  const auto bytesAddress = static_cast<int64_t>(reinterpret_cast<intptr_t>(bytes));
  char text[32];
  // Keeps the low 32 bits for %x, so 0x7f0012345678 is logged as 12345678; the message itself
  // carries the full address.
  std::snprintf(text, sizeof text, "   %x   :", static_cast<unsigned>(static_cast<uint64_t>(bytesAddress) & 0xFFFFFFFFu));
  RKFileLog::instance()->Log(juce::String("Dart_CObject after ----- ") + juce::String(text), RKFileLog::DBGL_INFO);
  return post(port, {i32(HOST_MSG_INCOMING), i64(incomingTag), i64(handle(device)), i32(address),
                     i64(bytesAddress), i32(count), i32(command)});
}

void postProcess(int64_t port, int64_t processTag, const void* device, int32_t v1, int32_t v2,
                 int32_t v3, int32_t v4) {
  post(port, {i32(HOST_MSG_PROCESS), i64(processTag), i64(handle(device)), i32(v1), i32(v2), i32(v3),
              i32(v4)});
}

void postSendResult(int64_t port, int64_t sendResultTag, const void* device, int32_t address,
                    int32_t id, int32_t result) {
  printTimestamp("onSendMessage\n");
  // Six elements: the posted length is 6 and the seventh slot stays unused.
  post(port, {i32(HOST_MSG_SEND_RESULT), i64(sendResultTag), i64(handle(device)), i32(address), i32(id),
              i32(result)});
}

}  // namespace tonelink::host
