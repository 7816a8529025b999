#include "platform/foundation/Sha1.h"

// The block functions are deprecated in OpenSSL 3 but still shipped; the digest interface would
// load the library's providers at its first use in a process.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace platform {

Sha1::Sha1() : m_state(std::make_unique<SHA_CTX>())
{
    SHA1_Init(m_state.get());
}

Sha1::~Sha1() = default;

void Sha1::add(QByteArrayView bytes)
{
    SHA1_Update(m_state.get(), bytes.data(), size_t(bytes.size()));
}

QByteArray Sha1::result() const
{
    // Finishing consumes the state, so a copy is finished.
    SHA_CTX finished = *m_state;
    QByteArray digest(kDigestBytes, Qt::Uninitialized);
    SHA1_Final(reinterpret_cast<unsigned char *>(digest.data()), &finished);
    return digest;
}

void Sha1::reset()
{
    SHA1_Init(m_state.get());
}

QByteArray Sha1::of(QByteArrayView bytes)
{
    Sha1 digest;
    digest.add(bytes);
    return digest.result();
}

} // namespace platform
