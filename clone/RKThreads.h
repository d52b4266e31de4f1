// How many threads one conversion may use. Rendering, the convolver, the
// chain run and the matched fit each split their work in two when there is a
// second core; a batch that already runs one conversion per core sets 1.
#pragma once

namespace tonelink::clone {

/// Most threads one conversion uses from now on: 0 (the default) two when the
/// machine has a second core, 1 one. Process-wide; set it before starting jobs.
void setConversionThreadLimit(int threads);

/// Whether one conversion may split its work over a second thread now.
bool conversionMaySplit();

}  // namespace tonelink::clone
