/*
 * Decrypts a ZIP entry under the traditional password cipher: create keys m_crypto from the UTF-8
 * password, decrypts the entry's header with it and rejects a wrong password by its check bytes;
 * read then decrypts upstream bytes in place, continuing from that key state.
 */
#include "app/zip/ZZStandardDecryptInputStream.h"

#include "app/zip/ZZError.h"

std::unique_ptr<ZZInputStream> ZZStandardDecryptInputStream::create(std::unique_ptr<ZZInputStream> upstream,
                                                                    const QString &password,
                                                                    QByteArrayView encryptionHeader, quint16 checkValue,
                                                                    quint8 versionMadeBy,
                                                                    platform::PlatformError *error)
{
    std::unique_ptr<ZZStandardDecryptInputStream> stream(new ZZStandardDecryptInputStream(std::move(upstream)));
    stream->m_crypto.initKeys(password.toUtf8());
    uchar header[kEncryptionHeaderLength];
    // Decrypting the header through m_crypto advances its keys, and read depends on that state;
    // encryptionHeader must hold at least kEncryptionHeaderLength bytes.
    for (qsizetype index = 0; index < kEncryptionHeaderLength; ++index)
        header[index] = stream->m_crypto.decrypt(static_cast<uchar>(encryptionHeader[index]));
    // Old writers check two bytes, newer ones only the last.
    const bool isLowByteWrong = versionMadeBy < 20 && header[10] != (checkValue & 0xff);
    // With checkValue 0x1A2B, header[11] must be 0x1A, and for versionMadeBy below 20 header[10]
    // must also be 0x2B.
    if (isLowByteWrong || header[11] != (checkValue >> 8)) {
        failWith(error, ZZErrorCode::InvalidPassword);
        return nullptr;
    }
    return stream;
}

qint64 ZZStandardDecryptInputStream::read(uchar *buffer, qint64 maxLength)
{
    const qint64 count = m_upstream->read(buffer, maxLength);
    for (qint64 index = 0; index < count; ++index)
        buffer[index] = m_crypto.decrypt(buffer[index]);
    return count;
}
