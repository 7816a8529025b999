#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class RKRequest;
} // namespace platform

// The requests a transport has sent and not yet seen end, held weakly, so that the transport can
// silence and cancel those still alive when it goes.
//
// Not locked: the transport guards it with the lock that also guards its "going" flag, so that no
// request is remembered after the transport has collected the live ones.
class HMLiveRequests final
{
public:
    // Remembers the request and forgets those that have ended.
    void remember(const std::shared_ptr<platform::RKRequest> &request);
    // The requests still alive. Silence them outside the transport's lock: clearing a request's
    // callbacks waits for a callback under way, which may take that lock.
    std::vector<std::shared_ptr<platform::RKRequest>> alive() const;

    // What the user's Cancel ends: the live requests and the transport's current command among them.
    struct CancelTargets
    {
        std::vector<std::shared_ptr<platform::RKRequest>> requests;
        std::shared_ptr<platform::RKRequest> current;
    };
    // Under the transport's lock, which guards the three fields given: marks the user's cancel and
    // answers the requests to end; nothing when the transport is going or was cancelled before.
    static std::optional<CancelTargets> markCancelled(std::mutex &lock, const bool &isGoing, bool &isCancelled,
                                                      const HMLiveRequests &live,
                                                      const std::shared_ptr<platform::RKRequest> &current);
    // Cancels the requests that only read, and lets end those whose path isWrite names, which the
    // other side may be applying. Only the current command's cancel reaches its delegate; the others
    // end silently. Call outside the transport's lock, as for alive().
    static void cancelReads(const CancelTargets &targets, const std::function<bool(const QString &path)> &isWrite);
    // As above, the requests to let end chosen by the request itself (its method, whether it is on the
    // wire yet) rather than by its path.
    static void cancelRequestsBut(const CancelTargets &targets,
                                  const std::function<bool(const platform::RKRequest &request)> &letsEnd);

private:
    std::vector<std::weak_ptr<platform::RKRequest>> m_requests;
};
