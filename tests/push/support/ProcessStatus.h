#pragma once

#include <QtGlobal>

namespace looptest {

// A "kB" field of this process's /proc status ("VmRSS:", "VmHWM:"), in KiB; -1 when it cannot be read.
qint64 processStatusKilobytes(const char *field);

} // namespace looptest
