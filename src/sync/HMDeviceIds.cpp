#include "sync/HMDeviceIds.h"

HMDeviceIds::HMDeviceIds(const QStringList &ids)
{
    for (const QString &id : ids)
        append(id);
}

void HMDeviceIds::append(QStringView id)
{
    m_text.append(id);
    m_ends.append(m_text.size());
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
