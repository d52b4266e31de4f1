#include "bridge/RKAtomicFile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tonelink::bridge {
namespace {

// Forwards to a stream it does not own, so a writer that deletes its stream
// leaves the file open for the caller to check and close.
class Borrowed final : public juce::OutputStream {
 public:
  explicit Borrowed(juce::OutputStream& to) : target(to) {}
  void flush() override { target.flush(); }
  bool setPosition(juce::int64 position) override { return target.setPosition(position); }
  juce::int64 getPosition() override { return target.getPosition(); }
  bool write(const void* data, size_t bytes) override { return target.write(data, bytes); }

 private:
  juce::OutputStream& target;
};

}  // namespace

// Remembers a refused write and how far the file reaches: JUCE's stream drops
// the result of a short write at flush, which the size on disk then shows.
class AtomicFile::Checked final : public juce::OutputStream {
 public:
  explicit Checked(juce::FileOutputStream& to) : target(to) {}
  void flush() override { target.flush(); }
  bool setPosition(juce::int64 position) override { return target.setPosition(position); }
  juce::int64 getPosition() override { return target.getPosition(); }
  bool write(const void* data, size_t bytes) override {
    const bool ok = target.write(data, bytes);
    refused = refused || !ok;
    end = std::max(end, target.getPosition());
    return ok;
  }
  juce::FileOutputStream& target;
  bool refused = false;
  juce::int64 end = 0;
};

namespace {

// Replaces to with from; in one step on POSIX.
juce::String replaceFile(const juce::File& from, const juce::File& to) {
#ifdef _WIN32
  // Deletes the old file first: never a partial file, only briefly none.
  return from.moveFileTo(to) ? juce::String() : juce::String("cannot replace the file");
#else
  if (std::rename(from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0) return {};
  return juce::String(std::strerror(errno));
#endif
}

}  // namespace

AtomicFile::AtomicFile(const juce::File& target) : mTarget(target) {
  if (target.isDirectory()) {
    fail("it is a folder");
    return;
  }
  const juce::File folder = target.getParentDirectory();
  if (!folder.isDirectory()) {
    fail("the folder does not exist");
    return;
  }
  // Hidden, and named after the target so that a leftover is recognisable.
  mTemporary = folder.getChildFile("." + target.getFileName() + "." +
                                   juce::String::toHexString(juce::Random::getSystemRandom().nextInt64()) + ".part");
  mStream = std::make_unique<juce::FileOutputStream>(mTemporary, 65536);
  if (!mStream->openedOk()) {
    fail(mStream->getStatus().getErrorMessage());
    mStream.reset();
    return;
  }
  mChecked = std::make_unique<Checked>(*mStream);
}

AtomicFile::~AtomicFile() {
  mChecked.reset();
  mStream.reset();
  if (!mCommitted && mTemporary != juce::File()) mTemporary.deleteFile();
}

juce::OutputStream* AtomicFile::stream() { return mChecked.get(); }

std::unique_ptr<juce::OutputStream> AtomicFile::borrowedStream() {
  return mChecked != nullptr ? std::make_unique<Borrowed>(*mChecked) : nullptr;
}

void AtomicFile::fail(const juce::String& reason) {
  if (mFailure.isEmpty())
    mFailure = "cannot write '" + mTarget.getFullPathName() + "': " + (reason.isNotEmpty() ? reason : "write failed");
}

bool AtomicFile::commit() {
  if (mStream == nullptr) {
    fail("write failed");
    return false;
  }
  // JUCE's stream keeps the first failed write's error; flushing reports what
  // was still buffered. Closing a local file after a clean flush cannot lose data.
  mStream->flush();
  const juce::Result status = mStream->getStatus();
  const bool refused = mChecked->refused;
  const juce::int64 end = mChecked->end;
  mChecked.reset();
  mStream.reset();
  if (status.failed() || refused || mTemporary.getSize() != end) {
    fail(status.failed() ? status.getErrorMessage() : juce::String("the disk is full or the file too large"));
    mTemporary.deleteFile();
    return false;
  }
  const juce::String renameFailure = replaceFile(mTemporary, mTarget);
  if (renameFailure.isNotEmpty()) {
    fail(renameFailure);
    mTemporary.deleteFile();
    return false;
  }
  mCommitted = true;
  return true;
}

bool writeWholeFile(const juce::File& target, const void* data, size_t size, juce::String* reason) {
  AtomicFile file(target);
  if (file.stream() != nullptr) file.stream()->write(data, size);
  const bool ok = file.commit();
  if (!ok && reason != nullptr) *reason = file.failure().isNotEmpty() ? file.failure() : juce::String("cannot write '" + target.getFullPathName() + "'");
  return ok;
}

}  // namespace tonelink::bridge
