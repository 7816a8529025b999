/*
 * Tracks in-flight requests through weak pointers, so cancelling can reach the ones still alive
 * without keeping them alive. markCancelled sets the flag once under the caller's lock and takes
 * strong copies. The cancel functions then act on those copies outside the lock.
 */
#include "sync/HMLiveRequests.h"

#include "platform/restkit/RKRequest.h"

using platform::RKRequest;

void HMLiveRequests::remember(const std::shared_ptr<RKRequest> &request)
{
    // Pruning at each remember keeps the list no longer than the live requests plus the new one.
    std::erase_if(m_requests, [](const std::weak_ptr<RKRequest> &weak) { return weak.expired(); });
    m_requests.push_back(request);
}

std::optional<HMLiveRequests::CancelTargets> HMLiveRequests::markCancelled(std::mutex &lock, const bool &isGoing,
                                                                           bool &isCancelled, const HMLiveRequests &live,
                                                                           const std::shared_ptr<RKRequest> &current)
{
    const std::lock_guard guard(lock);
    // A second call, or one made while the request is going, does nothing.
    if (isGoing || isCancelled)
        return std::nullopt;
    isCancelled = true;
    return CancelTargets{live.alive(), current};
}

void HMLiveRequests::cancelReads(const CancelTargets &targets, const std::function<bool(const QString &path)> &isWrite)
{
    // Requests whose path isWrite accepts are left to finish.
    cancelRequestsBut(targets, [&isWrite](const RKRequest &request) { return isWrite(request.resourcePath()); });
}

void HMLiveRequests::cancelRequestsBut(const CancelTargets &targets,
                                       const std::function<bool(const RKRequest &request)> &letsEnd)
{
    for (const std::shared_ptr<RKRequest> &request : targets.requests) {
        if (letsEnd(*request))
            continue;
        // The current request keeps its callbacks, so its own completion still runs; the others
        // lose theirs before they are cancelled.
        if (request != targets.current)
            request->clearCallbacks();
        request->cancel();
    }
}

std::vector<std::shared_ptr<RKRequest>> HMLiveRequests::alive() const
{
    std::vector<std::shared_ptr<RKRequest>> requests;
    for (const std::weak_ptr<RKRequest> &weak : m_requests) {
        if (std::shared_ptr<RKRequest> request = weak.lock())
            requests.push_back(std::move(request));
    }
    return requests;
}
