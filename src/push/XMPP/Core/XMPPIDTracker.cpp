/*
 * Keeps callbacks waiting for the reply to an element ID, all on one dispatch queue. addID stores
 * tracking info under the ID and starts that info's timer. invokeForID hands the reply to the
 * callback, then cancels the timer and drops the entry. A timer that fires instead calls the
 * callback with a null element. Every tracker method asserts that it runs on the tracker's queue.
 */
#include "push/XMPP/Core/XMPPIDTracker.h"

#include "platform/dispatch/DispatchTimer.h"
#include "push/XMPP/Core/XMPPElement.h"

using platform::DispatchQueue;

XMPPTrackingInfo::~XMPPTrackingInfo() = default;

XMPPBasicTrackingInfo::XMPPBasicTrackingInfo(Block aBlock, double aTimeout)
    : m_block(std::move(aBlock)), m_timeout(aTimeout)
{
    HM_ASSERT(m_block != nullptr, QStringLiteral("Invalid parameter not satisfying: aBlock"));
}

XMPPBasicTrackingInfo::~XMPPBasicTrackingInfo()
{
    cancelTimer();
}

void XMPPBasicTrackingInfo::createTimerWithDispatchQueue(const std::shared_ptr<DispatchQueue> &queue)
{
    HM_ASSERT(queue != nullptr, QStringLiteral("Method invoked with NULL queue"));
    HM_ASSERT(!m_timerCreated, QStringLiteral("Method invoked multiple times"));
    m_timerCreated = true;
    // A timeout of zero or less tracks the ID without a timer, but the method still counts as
    // having been called.
    if (m_timeout <= 0)
        return;
    m_timer = platform::DispatchTimer::create(queue);
    // The timer belongs to the entry: its handler must not keep the entry alive.
    m_timer->setEventHandler([weak = weak_from_this()] {
        if (const auto info = weak.lock())
            info->invokeWithObject(nullptr);
    });
    m_timer->schedule(m_timeout, 0, 0);
    m_timer->resume();
}

void XMPPBasicTrackingInfo::cancelTimer()
{
    platform::cancelAndRelease(m_timer);
}

void XMPPBasicTrackingInfo::invokeWithObject(const std::shared_ptr<XMPPElement> &obj)
{
    // The block takes precedence. The selector call is used only when no block is set.
    if (m_block)
        m_block(obj, this);
    else if (m_selectorCall)
        m_selectorCall(obj, this);
}

XMPPIDTracker::XMPPIDTracker(std::shared_ptr<DispatchQueue> aQueue) : m_queue(std::move(aQueue))
{
    HM_ASSERT(m_queue != nullptr, QStringLiteral("Invalid parameter not satisfying: aQueue != NULL"));
}

XMPPIDTracker::~XMPPIDTracker()
{
    // Timers are cancelled before the entries go, so none can fire for a tracker that no longer
    // exists.
    for (const auto &info : std::as_const(m_dict))
        info->cancelTimer();
    m_dict.clear();
}

void XMPPIDTracker::assertOnQueue() const
{
    HM_ASSERT(m_queue->isCurrent(), QStringLiteral("Invoked on incorrect queue"));
}

void XMPPIDTracker::addID(const QString &elementID, XMPPBasicTrackingInfo::Block block, double timeout)
{
    addID(elementID, std::make_shared<XMPPBasicTrackingInfo>(std::move(block), timeout));
}

void XMPPIDTracker::addID(const QString &elementID, const std::shared_ptr<XMPPTrackingInfo> &trackingInfo)
{
    assertOnQueue();
    // An ID that is already tracked is replaced by the new info.
    m_dict.insert(elementID, trackingInfo);
    trackingInfo->setElementID(elementID);
    trackingInfo->createTimerWithDispatchQueue(m_queue);
}

bool XMPPIDTracker::invokeForID(const QString &elementID, const std::shared_ptr<XMPPElement> &obj)
{
    assertOnQueue();
    const auto info = m_dict.value(elementID);
    if (!info)
        return false;
    // The callback runs before the entry is removed, so during the call the ID is still tracked.
    info->invokeWithObject(obj);
    info->cancelTimer();
    m_dict.remove(elementID);
    return true;
}

void XMPPIDTracker::removeID(const QString &elementID)
{
    assertOnQueue();
    // Removing an ID that is not tracked does nothing.
    if (const auto info = m_dict.take(elementID))
        info->cancelTimer();
}

void XMPPIDTracker::removeAllIDs()
{
    assertOnQueue();
    for (const auto &info : std::as_const(m_dict))
        info->cancelTimer();
    m_dict.clear();
}
