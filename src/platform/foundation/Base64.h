#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

namespace platform {

// Base64 of the standard alphabet with "=" filling the last group, no line breaks, appended to
// the text. Pure, any thread.
void appendBase64(QByteArray &text, QByteArrayView bytes);

// The bytes of Base64 text exactly as Qt's decoding that aborts on errors reads it: the standard
// alphabet only, a last group of two or three characters with or without its "=" filling, text
// of any other character or with "=" anywhere else refused (nullopt). Whole groups go through the
// crypto library's block decoder, which costs less than half of Qt's per character; text it
// would read otherwise than Qt (it takes "=" anywhere as zero bits and passes over white space at
// either end) and text without its filling are left to Qt's own. Pure, any thread.
std::optional<QByteArray> strictBase64Decoded(QByteArrayView text);

} // namespace platform
