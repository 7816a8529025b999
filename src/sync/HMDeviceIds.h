#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

// The ids of a device's records from one whole id list, held as one text and the place of each id in
// it: a phone's list of tens of thousands of ids makes no text of its own for each (each would cost a
// heap block besides its characters, and their freed blocks would stay in the process's peak). Ids
// read out of a reply are places in the reply's own text, which is shared, not copied. A value,
// implicitly shared; any thread, one writer.
class HMDeviceIds final
{
public:
    HMDeviceIds() = default;
    // The ids of a list made as texts (tests, other clients): each in its order.
    HMDeviceIds(const QStringList &ids); // NOLINT(google-explicit-constructor): a list stands for its ids
    // No ids yet, holding the text (implicitly shared) that the ids appended next are pieces of.
    static HMDeviceIds piecesOf(const QString &text);

    // An id that is a piece of the text held goes in as its place there; any other is copied.
    void append(QStringView id);

    qsizetype size() const { return m_pieces.size(); }
    bool isEmpty() const { return m_pieces.isEmpty(); }
    // A view into these ids: valid while they are neither changed nor destroyed.
    QStringView at(qsizetype index) const;
    QStringList toStringList() const;
    bool operator==(const HMDeviceIds &other) const;

private:
    struct Piece
    {
        qsizetype start = 0;
        qsizetype end = 0;
    };
    QString m_text;
    QList<Piece> m_pieces;
};
