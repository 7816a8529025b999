#include "sync/HMDeviceIds.h"

#include <algorithm>

HMDeviceIds::HMDeviceIds(const QStringList &ids)
{
    for (const QString &id : ids)
        append(id);
}

// Called once for each of a list's tens of thousands of ids: a resize (which grows a full text's room
// geometrically) and a plain copy of the id's units cost less than the generic append.
void HMDeviceIds::append(QStringView id)
{
    const qsizetype start = m_text.size();
    m_text.resize(start + id.size());
    std::copy_n(id.utf16(), id.size(), reinterpret_cast<char16_t *>(m_text.data()) + start);
    m_ends.append(m_text.size());
}

void HMDeviceIds::reserveUnits(qsizetype units)
{
    m_text.reserve(units);
}

void HMDeviceIds::squeeze()
{
    m_text.squeeze();
    m_ends.squeeze();
}

QStringView HMDeviceIds::at(qsizetype index) const
{
    const qsizetype start = index > 0 ? m_ends.at(index - 1) : 0;
    return QStringView(m_text).sliced(start, m_ends.at(index) - start);
}

QStringList HMDeviceIds::toStringList() const
{
    QStringList ids;
    ids.reserve(size());
    for (qsizetype index = 0; index < size(); ++index)
        ids.append(at(index).toString());
    return ids;
}
