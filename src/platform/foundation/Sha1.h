#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <memory>

struct SHAstate_st;

namespace platform {

// The SHA-1 digest of bytes handed in pieces, from the crypto library's block functions: they take
// the processor's SHA instructions where it has them, and unlike the library's digest interface
// they load no providers, which a process that hashes one short line would pay more for than for
// the line. Not copyable; one thread at a time.
class Sha1 final
{
public:
    static constexpr qsizetype kDigestBytes = 20;

    Sha1();
    ~Sha1();
    Sha1(const Sha1 &) = delete;
    Sha1 &operator=(const Sha1 &) = delete;

    void add(QByteArrayView bytes);
    // The 20-byte digest of the bytes added since the start or the last reset.
    QByteArray result() const;
    // Starts over, as if nothing had been added.
    void reset();

    // The digest of the bytes at once.
    static QByteArray of(QByteArrayView bytes);

private:
    std::unique_ptr<SHAstate_st> m_state;
};

} // namespace platform
