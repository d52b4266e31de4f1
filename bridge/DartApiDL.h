// The slice of the Dart VM's native API that tonelink uses, reached through
// the VM's dynamic-linking (DL) table: the Dart_CObject message type and
// Dart_PostCObject. Written from the documented binary contract; layouts are
// checked at compile time because the VM reads them by offset.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef int64_t Dart_Port;

// Enumerator values are fixed by the VM (kInt32 2, kInt64 3, kArray 6 in every DL 2.x VM).
typedef enum {
  Dart_CObject_kNull = 0,
  Dart_CObject_kBool = 1,
  Dart_CObject_kInt32 = 2,
  Dart_CObject_kInt64 = 3,
  Dart_CObject_kDouble = 4,
  Dart_CObject_kString = 5,
  Dart_CObject_kArray = 6,
  Dart_CObject_kTypedData = 7,
  Dart_CObject_kExternalTypedData = 8,
  Dart_CObject_kSendPort = 9,
  Dart_CObject_kCapability = 10,
  Dart_CObject_kNativePointer = 11,
  Dart_CObject_kUnsupported = 12,
  Dart_CObject_kUnmodifiableExternalTypedData = 13,
  Dart_CObject_kNumberOfTypes = 14
} Dart_CObject_Type;

typedef void (*Dart_HandleFinalizer)(void* isolateCallbackData, void* peer);

typedef struct _Dart_CObject {
  Dart_CObject_Type type;
  union {
    bool as_bool;
    int32_t as_int32;
    int64_t as_int64;
    double as_double;
    const char* as_string;
    struct { Dart_Port id; Dart_Port origin_id; } as_send_port;
    struct { int64_t id; } as_capability;
    struct { intptr_t length; struct _Dart_CObject** values; } as_array;
    struct { int type; intptr_t length; const uint8_t* values; } as_typed_data;
    struct {
      int type;
      intptr_t length;
      uint8_t* data;
      void* peer;
      Dart_HandleFinalizer callback;
    } as_external_typed_data;
    struct { intptr_t ptr; intptr_t size; Dart_HandleFinalizer callback; } as_native_pointer;
  } value;
} Dart_CObject;

// The block NativeApi.initializeApiDLData hands over, and its entries.
typedef struct {
  const char* name;
  void (*function)(void);
} DartApiEntry;

typedef struct {
  const int major;
  const int minor;
  const DartApiEntry* const functions;
} DartApi;

typedef bool (*Dart_PostCObject_Type)(Dart_Port port, Dart_CObject* message);

}  // extern "C"

static_assert(sizeof(void*) != 8 || sizeof(Dart_CObject) == 48, "Dart_CObject is 48 bytes on 64-bit targets");
static_assert(sizeof(void*) != 8 || offsetof(Dart_CObject, value) == 8, "value union at offset 8");
static_assert(sizeof(void*) != 8 || offsetof(Dart_CObject, value.as_array.values) == 16, "array values at 16");
static_assert(sizeof(void*) != 8 || sizeof(DartApiEntry) == 16, "table entries are 16 bytes");
static_assert(sizeof(void*) != 8 || sizeof(DartApi) == 16, "table block is 16 bytes");
static_assert(sizeof(Dart_CObject_Type) == 4, "enum fields are int-sized");

namespace tonelink::dart {

/// The DL major version this layer speaks.
constexpr int kDartApiDLMajorVersion = 2;

/// Binds the table: -1 (nothing changed) unless data's major version is 2;
/// otherwise every known name is looked up (a missing one is left null) and 0
/// is returned. data must not be null.
intptr_t initializeApiDL(void* data);

/// Number of names looked up, and the name and resolved pointer of each.
std::size_t functionCount();
const char* functionName(std::size_t index);
void (*functionPointer(std::size_t index))(void);

/// Posts message to port through the table's Dart_PostCObject. Returns false
/// without posting when the table lacks that function (or was never bound).
bool postCObject(Dart_Port port, Dart_CObject* message);

}  // namespace tonelink::dart
