/* A host built against the installed tonelink: binds a host table with the
 * post function and round-trips a compression. */
#include <stdio.h>
#include <string.h>

#include <tonelink.h>

struct Entry {
  const char* name;
  void (*function)(void);
};
struct Table {
  int major, minor;
  const struct Entry* entries;
};

static bool post(int64_t port, void* message) {
  (void)port;
  (void)message;
  return true;
}

int main(void) {
  const struct Entry entries[] = {{"Dart_PostCObject", (void (*)(void))post}, {NULL, NULL}};
  struct Table table = {2, 0, entries};
  const char text[] = "installed tonelink, installed tonelink, installed tonelink";
  char packed[256], unpacked[256];
  int n;
  if (InitDartApiDL(&table) != 0) {
    printf("the host table was refused\n");
    return 1;
  }
  n = toolStartCompress(text, (int)sizeof text, packed);
  if (n <= 0 || toolStartDecompress(packed, n, unpacked) != (int)sizeof text || strcmp(text, unpacked) != 0) {
    printf("compression round trip failed\n");
    return 1;
  }
  printf("consumer passed\n");
  return 0;
}
