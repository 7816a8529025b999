#pragma once

#include <QString>
#include <QVariant>

// The text of an escaped iCalendar-style value as the Outlook and Google writers take it: a value
// that is not a text gives the empty text; otherwise one trailing "\n" is dropped and "\;", "\,"
// and "\\" are unescaped. Each writer then turns the remaining line-break escapes into line breaks
// its own way. Safe on any thread.
QString unescapedTextValue(const QVariant &value);

// The text with every carriage return that stands alone (a Mac line end) followed by a line feed; a
// CR LF stays as it is, so the text reads the same however often it passes. Safe on any thread.
QString withCarriageReturnsAsLineEnds(QString text);
