#pragma once

#include "sync/HMIdentifierGraphSummary.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class HMIdentifierGraph;

// A conduit's identifier graph as a run holds it: set whole, or left in its files with their summary
// (HMIdentifierGraphSummary) and read on the first call that needs it. A run with nothing new asks
// the summary what it needs (the last sync date, whether an add awaits its answer, whether the
// device still lists every confirmed id) and never reads the graph.
// Owned by the conduit's data source; thread-safe (the first caller that needs the graph reads it,
// under the holder's lock, and later callers share it).
class HMDeferredIdentifierGraph final
{
public:
    using Reader = std::function<std::shared_ptr<HMIdentifierGraph>()>;

    // Holds no graph until one is set.
    HMDeferredIdentifierGraph() = default;
    HMDeferredIdentifierGraph(const HMDeferredIdentifierGraph &) = delete;
    HMDeferredIdentifierGraph &operator=(const HMDeferredIdentifierGraph &) = delete;

    // Holds a graph already read (or none).
    void hold(std::shared_ptr<HMIdentifierGraph> graph);
    // Leaves the graph in its files: read reads it, once, when first needed. A read that gives no
    // graph (the files could not be read) or a graph with another date than the summary's is a
    // failed read: the graph stays null, and didReadFail says so.
    void leaveInFiles(HMIdentifierGraphSummary summary, Reader read);

    // The graph, read now when it was left in its files; null when there is none or its read failed.
    std::shared_ptr<HMIdentifierGraph> graph();
    // The graph when it is held; null while it is left in its files (nothing is read).
    std::shared_ptr<HMIdentifierGraph> heldGraph() const;
    // The summary while the graph is left in its files; nullopt once it was read or set whole.
    std::optional<HMIdentifierGraphSummary> summaryWhileUnread() const;
    bool didReadFail() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<HMIdentifierGraph> m_graph;
    std::optional<HMIdentifierGraphSummary> m_summary;
    Reader m_read;
    bool m_didReadFail = false;
};
