#pragma once

#include <QMap>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>
#include <utility>

namespace hmsync {

// The desktop record counts the driver printed, each kept under the state of the store's folders it
// was counted in, in a small file of the driver's data folder (0600). A later run whose sync looked at
// the folders and found them in that state, and which changed no name in them since, prints the count
// again without looking at every file and reading the store's index. A file that is missing, damaged
// or of another kind only makes the driver count again. Main thread only.
class RecordCountFile final
{
public:
    // Reads the file at path, when there is one.
    explicit RecordCountFile(QString path);

    // The count of the conduit: the one kept under state when it matches, else count()'s, then kept
    // under state (none keeps nothing new and leaves the kept count: the count stands for no known
    // state).
    qsizetype countUnderState(quint64 conduit, std::optional<quint64> state, const std::function<qsizetype()> &count);
    // Writes the file when a count was kept anew; not written, the next run counts again.
    void save() const;

private:
    QString m_path;
    // conduit -> (state, count)
    QMap<quint64, std::pair<quint64, qsizetype>> m_counts;
    bool m_isChanged = false;
};

} // namespace hmsync
