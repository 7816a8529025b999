/*
 * Finds the first line of this process's /proc status that starts with the field and turns the
 * number after it into an integer.
 */
#include "ProcessStatus.h"

#include <QFile>

namespace looptest {

qint64 processStatusKilobytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // "VmRSS:   1234 kB" trims to "1234 kB", splits at the space and yields 1234.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

} // namespace looptest
