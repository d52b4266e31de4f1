// Folders where writing fails: one on a full filesystem and one that is
// read-only. Each is its own small tmpfs where the test may mount one (as
// root); otherwise a full disk is a file-size limit of 0 bytes (RLIMIT_FSIZE,
// with SIGXFSZ ignored so that writes fail with EFBIG instead of killing the
// process; a child process inherits both) and a read-only folder is one
// without write permission (which root ignores: skipped then).
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#ifndef _WIN32
#include <csignal>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#endif

#include "tests/support/TestSupport.h"

namespace tonelink::test {

class HostileFolder {
 public:
  enum class Kind { Full, ReadOnly };

  HostileFolder(Kind kind, const std::string& name) : dir(testHome() / name) {
#ifdef _WIN32
    (void)kind;
    skipReason = "needs a POSIX mount or file-size limit";
#else
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    if (::mount("tonelink-test", dir.c_str(), "tmpfs", kind == Kind::ReadOnly ? MS_RDONLY : 0, "size=64k") == 0) {
      mounted = true;
      if (kind == Kind::Full) fill();
      return;
    }
    if (kind == Kind::Full) {
      ::getrlimit(RLIMIT_FSIZE, &savedLimit);
      const rlimit none{0, savedLimit.rlim_max};
      savedSignal = std::signal(SIGXFSZ, SIG_IGN);
      limited = ::setrlimit(RLIMIT_FSIZE, &none) == 0;
      if (!limited) skipReason = "can neither mount a tmpfs nor set a file-size limit";
      return;
    }
    std::filesystem::permissions(dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec,
                                 std::filesystem::perm_options::replace);
    if (::geteuid() == 0) skipReason = "root ignores permission bits and may not mount a read-only tmpfs here";
#endif
  }

  ~HostileFolder() {
#ifndef _WIN32
    if (mounted) ::umount2(dir.c_str(), MNT_DETACH);
    if (limited) {
      ::setrlimit(RLIMIT_FSIZE, &savedLimit);
      std::signal(SIGXFSZ, savedSignal);
    }
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, ec);
#endif
  }
  HostileFolder(const HostileFolder&) = delete;
  HostileFolder& operator=(const HostileFolder&) = delete;

  /// Empty when the folder is what it claims to be; otherwise why not (skip the test).
  std::string skipReason;
  std::filesystem::path dir;

 private:
#ifndef _WIN32
  // Leaves no byte free: every later write fails, as on a full disk.
  void fill() {
    std::FILE* f = std::fopen((dir / "filler").c_str(), "wb");
    if (f == nullptr) return;
    static const char block[4096] = {};
    while (std::fwrite(block, 1, sizeof block, f) == sizeof block && std::fflush(f) == 0) {
    }
    while (std::fwrite(block, 1, 1, f) == 1 && std::fflush(f) == 0) {
    }
    std::fclose(f);
  }

  bool mounted = false, limited = false;
  rlimit savedLimit{};
  void (*savedSignal)(int) = SIG_DFL;
#endif
};

}  // namespace tonelink::test
