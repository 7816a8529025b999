#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace platform {

// The CRC-32 that zlib's crc32() gives (the reflected polynomial 0xEDB88320), continued from an
// earlier one (0 to start), with the same bits: stored files keep it. Long inputs are folded with
// carry-less multiplications where the processor has them (else zlib's); short ones (a few dozen
// bytes) are taken eight bytes a step from tables, without the call. Pure, any thread.
quint32 crc32Continued(quint32 crc, QByteArrayView bytes);

// Small files of our own that check themselves end in the CRC-32 of all before it, little-endian.
// Appends that to the bytes.
void appendCrc32Seal(QByteArray &bytes);
// The bytes before such an ending when it is the CRC-32 of them; nullopt for bytes too short to
// hold one or whose ending does not match (a file cut short, damaged or not ours).
std::optional<QByteArrayView> crc32SealedBody(QByteArrayView bytes);

} // namespace platform
