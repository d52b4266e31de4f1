# Sourced by the build scripts: compiles go through ccache when it is there.
# The cache stays outside the clone (ccache's own ~/.cache/ccache), paths
# below the clone are hashed relative to it and the build folder is not
# hashed, so another clone on the same machine (CI's) and the other
# configurations of one run (host and library-timer, the two ThreadSanitizer
# builds, the app shell's library) reuse each other's objects.
# CCACHE_DISABLE=1 turns it off.
if command -v ccache > /dev/null 2>&1; then
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-1}
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
  # juce_core stamps its compile date and time (__DATE__, __TIME__, for
  # Time::getCompilationDate, which tonelink never reads): without this every
  # configuration recompiled it, once per build folder and run.
  export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:-time_macros}
  export CMAKE_C_COMPILER_LAUNCHER=ccache CMAKE_CXX_COMPILER_LAUNCHER=ccache CMAKE_OBJC_COMPILER_LAUNCHER=ccache
fi
