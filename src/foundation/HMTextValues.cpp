/*
 * Two helpers for text values headed to the Outlook and Google writers: one unescapes a QVariant
 * string, the other turns lone carriage returns into CR LF.
 */
#include "foundation/HMTextValues.h"

QString unescapedTextValue(const QVariant &value)
{
    if (value.typeId() != QMetaType::QString)
        return QStringLiteral("");
    QString text = value.toString();
    if (text.endsWith(QStringLiteral("\\n")))
        text.chop(2);
    text.replace(QStringLiteral("\\;"), QStringLiteral(";"));
    text.replace(QStringLiteral("\\,"), QStringLiteral(","));
    text.replace(QStringLiteral("\\\\"), QStringLiteral("\\"));
    return text;
}

QString withCarriageReturnsAsLineEnds(QString text)
{
    // The search resumes after each CR, which skips the LF just inserted.
    for (qsizetype at = text.indexOf(u'\r'); at >= 0; at = text.indexOf(u'\r', at + 1)) {
        if (at + 1 >= text.size() || text.at(at + 1) != u'\n')
            text.insert(at + 1, u'\n');
    }
    return text;
}
