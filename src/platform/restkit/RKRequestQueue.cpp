/*
 * Runs requests with a cap on how many load at once. Requests wait in a first-in-first-out queue
 * and move to a loading list as they start, and requestEnded removes them from that list. Starting
 * happens on the network thread: other threads post a start there through scheduleStart. All queue
 * state is guarded by m_mutex, and calls into RKRequest are made with the lock released.
 */
#include "platform/restkit/RKRequestQueue.h"

#include "platform/foundation/LockedField.h"
#include "platform/restkit/HttpExchange.h"
#include "platform/restkit/RKNetworkThread.h"
#include "platform/restkit/RKRequest.h"

#include <algorithm>

namespace platform {

void RKRequestQueue::setConcurrentRequestsLimit(int limit)
{
    {
        const std::lock_guard lock(m_mutex);
        // A limit below 1 becomes 1 (0 or -3 both give 1), so waiting requests can always start
        // one at a time; the start that follows lets a raised limit take effect.
        m_limit = qMax(1, limit);
    }
    scheduleStart();
}

int RKRequestQueue::concurrentRequestsLimit() const
{
    return lockedCopy(m_mutex, m_limit);
}

void RKRequestQueue::cancelAllRequests()
{
    std::vector<std::shared_ptr<RKRequest>> requests;
    {
        const std::lock_guard lock(m_mutex);
        requests.assign(m_waiting.begin(), m_waiting.end());
        requests.insert(requests.end(), m_loading.begin(), m_loading.end());
    }
    // Cancel runs on copies with the lock released, so a request may call back into the queue
    // (requestEnded locks the same mutex) without deadlock.
    for (const std::shared_ptr<RKRequest> &request : requests)
        request->cancel();
}

qsizetype RKRequestQueue::count() const
{
    const std::lock_guard lock(m_mutex);
    return qsizetype(m_waiting.size() + m_loading.size());
}

qsizetype RKRequestQueue::loadingCount() const
{
    const std::lock_guard lock(m_mutex);
    return qsizetype(m_loading.size());
}

bool RKRequestQueue::addRequest(std::shared_ptr<RKRequest> request)
{
    // The pointer is kept because the request is moved into the queue; it finds the entry again if
    // posting fails.
    const RKRequest *added = request.get();
    {
        const std::lock_guard lock(m_mutex);
        m_waiting.push_back(std::move(request));
    }
    if (scheduleStart())
        return true;
    // If nothing could be posted, the request is taken back out so it doesn't wait with nothing to
    // start it, and false is returned.
    removeWaitingRequest(added);
    return false;
}

bool RKRequestQueue::removeWaitingRequest(const RKRequest *request)
{
    const std::lock_guard lock(m_mutex);
    const auto found =
        std::find_if(m_waiting.begin(), m_waiting.end(),
                     [request](const std::shared_ptr<RKRequest> &item) { return item.get() == request; });
    if (found == m_waiting.end())
        return false;
    m_waiting.erase(found);
    return true;
}

void RKRequestQueue::requestEnded(const RKRequest *request)
{
    {
        const std::lock_guard lock(m_mutex);
        std::erase_if(m_loading, [request](const std::shared_ptr<RKRequest> &item) { return item.get() == request; });
    }
    if (RKNetworkThread::isCurrentThread())
        startWaitingRequests();
    else
        scheduleStart();
}

void RKRequestQueue::abandonAll()
{
    std::deque<std::shared_ptr<RKRequest>> waiting;
    std::vector<std::shared_ptr<RKRequest>> loading;
    {
        const std::lock_guard lock(m_mutex);
        // Swapping empties the queue so nothing waiting starts later; loading entries stay listed
        // until their requestEnded.
        waiting.swap(m_waiting);
        loading = m_loading;
    }
    for (const std::shared_ptr<RKRequest> &request : waiting)
        request->abandon(RKRequest::Abandon::Waiting);
    for (const std::shared_ptr<RKRequest> &request : loading)
        request->abandon(RKRequest::Abandon::Loading);
}

bool RKRequestQueue::scheduleStart()
{
    // A queue destroyed before the posted block runs is skipped.
    std::weak_ptr<RKRequestQueue> weakSelf = weak_from_this();
    return RKNetworkThread::post([weakSelf] {
        // An exchange that finishes as it starts (a quick peer) is freed here, not by another event.
        const HttpExchange::ReleaseScope released;
        if (const std::shared_ptr<RKRequestQueue> self = weakSelf.lock())
            self->startWaitingRequests();
    });
}

void RKRequestQueue::startWaitingRequests()
{
    // Each start may end its request at once (a bad URL), which re-enters through requestEnded; the
    // loop takes one request per pass so that re-entry sees a consistent queue.
    for (;;) {
        std::shared_ptr<RKRequest> next;
        {
            const std::lock_guard lock(m_mutex);
            // With limit 2 and two loading, the loop stops here, and a third request waits for a
            // requestEnded.
            if (m_waiting.empty() || qsizetype(m_loading.size()) >= m_limit)
                return;
            next = m_waiting.front();
            m_waiting.pop_front();
            m_loading.push_back(next);
        }
        next->start();
    }
}

} // namespace platform
