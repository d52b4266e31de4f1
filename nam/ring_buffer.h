// Channel histories for causal convolutions. Internal to nam/.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace nam {

/// Rows of samples in which frames [pos - lookback, pos + room) are always
/// contiguous, so a dilated tap is a plain pointer offset. When the space
/// after pos runs out, the last lookback frames are moved to the front.
class RingBuffer {
 public:
  /// Zero history; room >= the largest block passed to prepare().
  void init(int rows, int lookback, int room) {
    mRows = rows;
    mLookback = lookback;
    mStride = static_cast<std::ptrdiff_t>(lookback) + room;
    mData.assign(static_cast<std::size_t>(rows) * static_cast<std::size_t>(mStride), 0.0f);
    mPos = lookback;
  }

  /// Ensures n new frames fit at the write position.
  void prepare(int n) {
    if (mPos + n <= mStride) return;
    for (int r = 0; r < mRows; ++r) {
      float* row = mData.data() + r * mStride;
      std::memmove(row, row + mPos - mLookback, static_cast<std::size_t>(mLookback) * sizeof(float));
    }
    mPos = mLookback;
  }

  /// Row r at the write position; [-lookback, 0) holds the history.
  float* now(int r) { return mData.data() + r * mStride + mPos; }
  void advance(int n) { mPos += n; }
  std::ptrdiff_t stride() const { return mStride; }

 private:
  std::vector<float> mData;
  std::ptrdiff_t mStride = 0, mPos = 0;
  int mRows = 0, mLookback = 0;
};

}  // namespace nam
