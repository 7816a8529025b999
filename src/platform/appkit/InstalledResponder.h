#pragma once

#include <atomic>

namespace platform {

// Installs a scripted responder of one kind (alerts, open panels) for as long as it lives: the newest
// one alive answers, and when it goes, the one it replaced answers again. A responder derives from
// InstalledResponder<itself>. Install and remove on the main thread; current() may be read anywhere.
template <typename Responder>
class InstalledResponder
{
public:
    InstalledResponder(const InstalledResponder &) = delete;
    InstalledResponder &operator=(const InstalledResponder &) = delete;

    // The installed responder, or null when the real window is shown.
    static Responder *current() { return static_cast<Responder *>(s_current.load()); }

protected:
    InstalledResponder() : m_previous(s_current.exchange(this)) {}
    // Only the newest responder hands its place back: one that a newer one replaced leaves it be.
    ~InstalledResponder()
    {
        InstalledResponder *expected = this;
        s_current.compare_exchange_strong(expected, m_previous);
    }

private:
    inline static std::atomic<InstalledResponder *> s_current{nullptr};
    InstalledResponder *const m_previous;
};

} // namespace platform
