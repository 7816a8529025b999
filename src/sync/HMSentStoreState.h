#pragma once

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

// What a conduit's last sync read of its desktop store and sent whole: the store's state in one
// number (a fingerprint of its files' names and statuses, taken before the read), kept beside the
// conduit's identifier graph in a small file of its own, under the date the run left in the graph.
// The next run whose graph holds that date and whose store gives the same number has nothing to
// read from the store: the read would find what the last one found, all of it sent.
// Owned by the conduit's data source, on the run's queue.
class HMSentStoreState final
{
public:
    // The file beside the graph file at graphPath.
    static QString pathBeside(const QString &graphPath);

    // Takes the store's state before the read: fingerprint (nullopt when the store cannot give one
    // it trusts) and the read's start point. A state is kept only when the read sends all of it.
    void noteTaken(std::optional<quint64> fingerprint, const QDateTime &after, bool includesDeletes);
    // Whether the file beside the graph holds the state last taken, for a run whose graph is dated
    // after and which reads with deletions or without as includesDeletes says. A file that does not
    // match (another state, another date, damaged, missing) is removed: a read follows, and until it
    // is sent whole no state stands for what the graph holds.
    bool matchesKept(const QString &graphPath);
    // Everything the read found of the state taken was sent and answered.
    void noteSent();
    // The run ended with the graph dated syncDate: the state sent goes to the file beside the graph,
    // written after the graph. Without a state sent, the file goes.
    void keep(const QString &graphPath, const QDateTime &syncDate);

    // Called as a state file is kept: before it is written, and after. The crash tests stop the
    // process there; an empty function removes it. Set before a sync starts.
    enum class KeepStep { Writing, Written };
    static void setKeepHook(std::function<void(KeepStep)> hook);

private:
    struct Taken
    {
        quint64 fingerprint = 0;
        QDateTime after;
        bool includesDeletes = false;
    };
    std::optional<Taken> m_taken;
    std::optional<Taken> m_sent;
};
