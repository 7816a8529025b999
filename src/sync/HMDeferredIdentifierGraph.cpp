/*
 * Holds a conduit's identifier graph either already read, or as a summary plus a one-shot reader,
 * and turns the second state into the first on the first graph() call. hold and leaveInFiles each
 * reset all four fields, so at most one of the graph and the summary is set. Every accessor takes
 * m_mutex, and graph() runs the reader while holding it, so concurrent callers wait and then share
 * one result.
 */
#include "sync/HMDeferredIdentifierGraph.h"

#include "foundation/Lumberjack/DDLog.h"
#include "sync/HMIdentifierGraph.h"

void HMDeferredIdentifierGraph::hold(std::shared_ptr<HMIdentifierGraph> graph)
{
    const std::lock_guard lock(m_mutex);
    m_graph = std::move(graph);
    m_summary.reset();
    m_read = nullptr;
    m_didReadFail = false;
}

void HMDeferredIdentifierGraph::leaveInFiles(HMIdentifierGraphSummary summary, Reader read)
{
    const std::lock_guard lock(m_mutex);
    m_graph.reset();
    m_summary = std::move(summary);
    m_read = std::move(read);
    m_didReadFail = false;
}

std::shared_ptr<HMIdentifierGraph> HMDeferredIdentifierGraph::graph()
{
    const std::lock_guard lock(m_mutex);
    if (!m_summary)
        return m_graph;
    // exchange empties the summary and the reader before the read, so a failed read is never
    // retried: later calls return the null graph.
    const HMIdentifierGraphSummary summary = *std::exchange(m_summary, std::nullopt);
    DDLogInfo(QStringLiteral("Reading the identifier graph %1").arg(summary.graphPath()));
    std::shared_ptr<HMIdentifierGraph> graph = std::exchange(m_read, nullptr)();
    // The run took its start point from the summary: a graph of another date (set aside as damaged
    // and begun again, say) is not the one the run planned with.
    if (graph && graph->lastSyncDate() != summary.lastSyncDate()) {
        DDLogError(
            QStringLiteral("The identifier graph %1 holds another date than its summary").arg(summary.graphPath()));
        graph.reset();
    }
    m_didReadFail = !graph;
    m_graph = std::move(graph);
    return m_graph;
}

std::shared_ptr<HMIdentifierGraph> HMDeferredIdentifierGraph::heldGraph() const
{
    const std::lock_guard lock(m_mutex);
    return m_graph;
}

std::optional<HMIdentifierGraphSummary> HMDeferredIdentifierGraph::summaryWhileUnread() const
{
    const std::lock_guard lock(m_mutex);
    return m_summary;
}

bool HMDeferredIdentifierGraph::didReadFail() const
{
    const std::lock_guard lock(m_mutex);
    return m_didReadFail;
}
