// How many threads one conversion may use. Rendering, the convolver, the
// chain run and the matched fit each split their work in two when there is a
// second core; a batch that already runs one conversion per core keeps each
// to one. The limit travels with the conversion's options and is bound to
// the thread doing the work by a scope, so the numeric code deep below reads
// it without a process-wide setting.
#pragma once

#include <atomic>

namespace tonelink::clone {

/// Binds a thread limit to the conversion work the calling thread does while
/// the scope lives (the innermost scope wins): 0, split in two where there is
/// a second core (the default without any scope); 1, one thread. A shared
/// limit is read each time work may split, so its owner can lift it while a
/// conversion runs (a batch does, as its workers retire); null keeps the
/// enclosing scope's limit.
class ConversionThreads {
 public:
  explicit ConversionThreads(int limit);
  explicit ConversionThreads(const std::atomic<int>* shared);
  ~ConversionThreads();
  ConversionThreads(const ConversionThreads&) = delete;
  ConversionThreads& operator=(const ConversionThreads&) = delete;

 private:
  std::atomic<int> own_{0};
  const std::atomic<int>* previous_;
};

/// Whether the calling thread's conversion may split its work over a second thread now.
bool conversionMaySplit();

}  // namespace tonelink::clone
