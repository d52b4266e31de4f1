/*
 * Gives the library a posting function of the tool's own, which appends integer arrays to one
 * mutex-guarded list that messages() copies out, then hands them to the listener on the posting
 * thread.
 */
#include "cli/CliHost.h"

#include "bridge/DartApiDL.h"
#include "tonelink.h"

namespace tonelink::cli {
namespace {

std::mutex g_lock;
std::vector<HostMessage> g_messages;
std::function<void(const HostMessage&)> g_listener;

extern "C" bool recordPost(Dart_Port port, Dart_CObject* message) {
  if (message == nullptr || message->type != Dart_CObject_kArray) return false;
  HostMessage m;
  m.port = port;
  for (intptr_t i = 0; i < message->value.as_array.length; ++i) {
    const Dart_CObject* e = message->value.as_array.values[i];
    m.values.push_back(e->type == Dart_CObject_kInt64 ? e->value.as_int64 : e->value.as_int32);
  }
  std::function<void(const HostMessage&)> listener;
  {
    // The listener is copied here and called after the lock is released, so it can itself call
    // messages() or setListener() without deadlocking on g_lock.
    std::lock_guard<std::mutex> guard(g_lock);
    g_messages.push_back(m);
    listener = g_listener;
  }
  if (listener) listener(m);
  // A message for port 0 is recorded too, but reported as not posted.
  return port != 0;
}

const DartApiEntry kEntries[] = {
    {"Dart_PostCObject", reinterpret_cast<void (*)(void)>(&recordPost)},
    {nullptr, nullptr},
};
const DartApi kApi = {2, 3, kEntries};

}  // namespace

intptr_t CliHost::bind() { return InitDartApiDL(const_cast<DartApi*>(&kApi)); }

std::vector<HostMessage> CliHost::messages() {
  std::lock_guard<std::mutex> guard(g_lock);
  return g_messages;
}

void CliHost::setListener(std::function<void(const HostMessage&)> listener) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_listener = std::move(listener);
}

}  // namespace tonelink::cli
