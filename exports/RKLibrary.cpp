// The shared library's own translation unit: everything else comes from the
// core archive. Carries a build description that `strings` can find in the
// binary (which tick driver, which version) when a support case needs it.
#define TL_STR2(x) #x
#define TL_STR(x) TL_STR2(x)

#if defined(TONELINK_TICKS_TIMERS)
#define TL_TICKS "library-timers"
#else
#define TL_TICKS "host-driven"
#endif

extern "C" {
[[gnu::used]] const char tonelink_build_description[] = "tonelink " TL_STR(TONELINK_VERSION) " ticks=" TL_TICKS;
}
