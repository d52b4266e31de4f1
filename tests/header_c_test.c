/* The public header is plain C: this host, compiled as C with warnings as
 * errors, declares a pointer to every export and calls the library. */
#include "tonelink.h"

#include <stdio.h>
#include <string.h>

static int32_t seen[5];
static void record(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) {
  seen[0] = a; seen[1] = b; seen[2] = c; seen[3] = d; seen[4] = e;
}

int main(void) {
  intptr_t (*init)(void*) = InitDartApiDL;
  void (*reg)(RKDevice*, int64_t) = registerSendPort;
  void (*timer)(RKDevice*, int32_t) = timerCallback;
  int (*comp)(const char*, int, void*) = toolStartCompress;
  int (*decomp)(const char*, int, void*) = toolStartDecompress;
  char packed[64];
  char unpacked[64];
  const char text[] = "plain C host plain C host";
  int n;
  bool (*play)(int) = playDrum;
  int32_t (*fitMode)(int32_t) = setCloneFitMode;
  void (*tempo)(int) = setBpm;
  (void)init; (void)reg;
  executeCallback(record);
  timer(NULL, 9);
  n = comp(text, (int)sizeof text, packed);
  /* no drum device before an init function: transport calls do nothing */
  tempo(90);
  if (play(1) || openMidiFilePath("/nowhere.mid") || getVelocity() != 100) {
    printf("C host drum check failed\n");
    return 1;
  }
  if (fitMode(1) != 0 || fitMode(7) != -1 || fitMode(0) != 1) {
    printf("C host fit mode check failed\n");
    return 1;
  }
  if (seen[1] != 1 || seen[4] != 1 || n <= 0 || decomp(packed, n, unpacked) != (int)sizeof text ||
      strcmp(unpacked, text) != 0) {
    printf("C host check failed\n");
    return 1;
  }
  printf("C host check passed\n");
  return 0;
}
