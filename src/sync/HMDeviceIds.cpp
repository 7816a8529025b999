#include "sync/HMDeviceIds.h"

#include <algorithm>
#include <functional>

HMDeviceIds::HMDeviceIds(const QStringList &ids)
{
    for (const QString &id : ids)
        append(id);
}

HMDeviceIds HMDeviceIds::piecesOf(const QString &text)
{
    HMDeviceIds ids;
    ids.m_text = text;
    return ids;
}

// Called once for each of a list's tens of thousands of ids. A piece of the text held costs no copy;
// another id is copied to the text's end by a resize (which grows a full text's room geometrically)
// and a plain copy of its units, which cost less than the generic append.
void HMDeviceIds::append(QStringView id)
{
    const char16_t *const text = QStringView(m_text).utf16();
    const std::less_equal<const char16_t *> isNotAfter;
    if (!id.isEmpty() && isNotAfter(text, id.utf16()) && isNotAfter(id.utf16() + id.size(), text + m_text.size())) {
        const qsizetype start = id.utf16() - text;
        m_pieces.append({start, start + id.size()});
        return;
    }
    const qsizetype start = m_text.size();
    m_text.resize(start + id.size());
    std::copy_n(id.utf16(), id.size(), reinterpret_cast<char16_t *>(m_text.data()) + start);
    m_pieces.append({start, m_text.size()});
}

QStringView HMDeviceIds::at(qsizetype index) const
{
    const Piece &piece = m_pieces.at(index);
    return QStringView(m_text).sliced(piece.start, piece.end - piece.start);
}

QStringList HMDeviceIds::toStringList() const
{
    QStringList ids;
    ids.reserve(size());
    for (qsizetype index = 0; index < size(); ++index)
        ids.append(at(index).toString());
    return ids;
}

bool HMDeviceIds::operator==(const HMDeviceIds &other) const
{
    if (size() != other.size())
        return false;
    for (qsizetype index = 0; index < size(); ++index) {
        if (at(index) != other.at(index))
            return false;
    }
    return true;
}
