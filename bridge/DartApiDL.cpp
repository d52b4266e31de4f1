#include "bridge/DartApiDL.h"

#include <array>
#include <atomic>
#include <cstring>

namespace tonelink::dart {
namespace {

// The names of the version-2 table, in lookup order. Only Dart_PostCObject is
// called; the others are resolved so the binding mirrors the VM's table.
constexpr std::array<const char*, 35> kNames = {
    "Dart_PostCObject", "Dart_PostInteger", "Dart_NewNativePort", "Dart_CloseNativePort",
    "Dart_IsError", "Dart_IsApiError", "Dart_IsUnhandledExceptionError", "Dart_IsCompilationError",
    "Dart_IsFatalError", "Dart_GetError", "Dart_ErrorHasException", "Dart_ErrorGetException",
    "Dart_ErrorGetStackTrace", "Dart_NewApiError", "Dart_NewCompilationError",
    "Dart_NewUnhandledExceptionError", "Dart_PropagateError", "Dart_HandleFromPersistent",
    "Dart_HandleFromWeakPersistent", "Dart_NewPersistentHandle", "Dart_SetPersistentHandle",
    "Dart_DeletePersistentHandle", "Dart_NewWeakPersistentHandle", "Dart_DeleteWeakPersistentHandle",
    "Dart_NewFinalizableHandle", "Dart_DeleteFinalizableHandle", "Dart_CurrentIsolate",
    "Dart_ExitIsolate", "Dart_EnterIsolate", "Dart_Post", "Dart_NewSendPort", "Dart_SendPortGetId",
    "Dart_EnterScope", "Dart_ExitScope", "Dart_IsNull"};

using Fn = void (*)(void);

// Atomic so that threads posting while a host re-binds the table never see a
// torn pointer; the table is normally bound once, before any post.
std::array<std::atomic<Fn>, kNames.size()> g_functions{};

}  // namespace

intptr_t initializeApiDL(void* data) {
  const auto* api = static_cast<const DartApi*>(data);
  if (api == nullptr || api->major != kDartApiDLMajorVersion) return -1;
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    Fn found = nullptr;
    for (const DartApiEntry* e = api->functions; e != nullptr && e->name != nullptr; ++e) {
      if (std::strcmp(e->name, kNames[i]) == 0) {
        found = e->function;
        break;
      }
    }
    g_functions[i].store(found, std::memory_order_release);
  }
  return 0;
}

std::size_t functionCount() { return kNames.size(); }
const char* functionName(std::size_t index) { return index < kNames.size() ? kNames[index] : nullptr; }
Fn functionPointer(std::size_t index) {
  return index < kNames.size() ? g_functions[index].load(std::memory_order_acquire) : nullptr;
}

bool postCObject(Dart_Port port, Dart_CObject* message) {
  auto post = reinterpret_cast<Dart_PostCObject_Type>(g_functions[0].load(std::memory_order_acquire));
  return post != nullptr && post(port, message);
}

}  // namespace tonelink::dart
