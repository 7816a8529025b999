#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// The ids of a device's records from one whole id list, held as one text and the end of each id in
// it: a phone's list of tens of thousands of ids makes no text of its own for each (each would cost a
// heap block besides its characters, and their freed blocks would stay in the process's peak). A
// value, implicitly shared; any thread, one writer.
class HMDeviceIds final
{
public:
    HMDeviceIds() = default;
    // The ids of a list made as texts (tests, other clients): each in its order.
    HMDeviceIds(const QStringList &ids); // NOLINT(google-explicit-constructor): a list stands for its ids

    void append(QStringView id);
    // Room for ids of this many UTF-16 units in all, taken at once (the pages of a large one are only
    // touched as ids go in): the ids then go in without copying those before them to a larger text.
    void reserveUnits(qsizetype units);
    // Gives back the room grown or reserved past what the ids hold.
    void squeeze();

    qsizetype size() const { return m_ends.size(); }
    bool isEmpty() const { return m_ends.isEmpty(); }
    // A view into these ids: valid while they are neither changed nor destroyed.
    QStringView at(qsizetype index) const;
    QStringList toStringList() const;
    bool operator==(const HMDeviceIds &other) const = default;

private:
    QString m_text;
    QList<qsizetype> m_ends;
};
