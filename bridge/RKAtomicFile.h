// Files written whole or not at all: the bytes go to a temporary file beside
// the target, which is renamed over the target only once every write, the
// flush and the close succeeded. A reader never sees a partial file, and a
// failure leaves the target as it was.
#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace tonelink::bridge {

class AtomicFile {
 public:
  explicit AtomicFile(const juce::File& target);
  /// Removes the temporary file unless commit() succeeded.
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Where to write; null when the temporary file could not be made (failure() says why).
  juce::OutputStream* stream();
  /// A stream that writes through stream() without owning it, for writers
  /// that delete their stream (JUCE's audio format writers); null as stream().
  std::unique_ptr<juce::OutputStream> borrowedStream();
  /// Flushes and closes the temporary file and renames it to the target.
  /// False when any write, the close or the rename failed; the temporary file
  /// is gone then, and the target untouched.
  bool commit();
  /// Why the file could not be written ("cannot write 'PATH': REASON").
  const juce::String& failure() const { return mFailure; }

 private:
  void fail(const juce::String& reason);

  class Checked;
  juce::File mTarget, mTemporary;
  std::unique_ptr<juce::FileOutputStream> mStream;
  std::unique_ptr<Checked> mChecked;
  juce::String mFailure;
  bool mCommitted = false;
};

/// Writes size bytes to target through an AtomicFile. On failure returns false
/// and, when reason is not null, stores AtomicFile::failure() there.
bool writeWholeFile(const juce::File& target, const void* data, size_t size, juce::String* reason = nullptr);

}  // namespace tonelink::bridge
