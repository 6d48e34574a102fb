// Every bound on work that a file's content can drive, in one place, each with
// its reason. A bound cuts work short the way the surrounding lenient rule
// would (truncate, skip or the usual error); no sane file comes near one.
#pragma once

#include <cstddef>

namespace tessera::limits {}  // namespace tessera::limits
