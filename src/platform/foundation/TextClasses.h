#pragma once

#include <QList>
#include <QString>

#include <algorithm>
#include <compare>
#include <cstring>

namespace platform {

// A set of Unicode characters, made from the platform's named classes and from single characters.
// Membership is decided per code point, so a character outside the Basic Multilingual Plane (a
// surrogate pair in the UTF-16 text) belongs to a class as a whole; a lone surrogate belongs to no
// class. A plain value: copy it freely, use it from any thread.
class CharacterSet final
{
public:
    // The empty set.
    CharacterSet() = default;

    // Space separators and TAB (no line ends).
    static CharacterSet whitespaces();
    // LF, VT, FF, CR, NEL, the line separator and the paragraph separator.
    static CharacterSet newlines();
    // The union of the two above: what a scanner skips by default.
    static CharacterSet whitespacesAndNewlines();
    // Letters, marks and numbers of every script.
    static CharacterSet alphanumerics();
    // Letters and marks.
    static CharacterSet letters();
    // Decimal digits of every script.
    static CharacterSet decimalDigits();
    // Connector, dash, open, close, quote and other punctuation.
    static CharacterSet punctuation();
    // Mathematical, currency, modifier and other symbols.
    static CharacterSet symbols();
    // Exactly the characters of the text.
    static CharacterSet fromCharacters(const QString &characters);

    CharacterSet united(const CharacterSet &other) const;
    bool contains(char32_t codePoint) const;
    bool isEmpty() const { return m_classes == 0 && m_characters.isEmpty(); }

private:
    explicit CharacterSet(unsigned classes) : m_classes(classes) {}

    unsigned m_classes = 0;
    QList<char32_t> m_characters; // sorted, without duplicates
};

// The code point that starts at index of the text, and how many UTF-16 units it takes (1 or 2). A
// lone surrogate is answered as itself with length 1. The index must lie inside the text.
char32_t codePointAt(QStringView text, qsizetype index, qsizetype *length);

// The value of an ASCII hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char32_t character)
{
    if (character >= U'0' && character <= U'9')
        return int(character - U'0');
    if (character >= U'a' && character <= U'f')
        return int(character - U'a') + 10;
    if (character >= U'A' && character <= U'F')
        return int(character - U'A') + 10;
    return -1;
}

// The index of the first character at or after from that is not in the set (the text's length when
// there is none).
qsizetype indexAfterCharacters(QStringView text, qsizetype from, const CharacterSet &set);

// The index of the first UTF-16 unit at or after from (at least 0) that equals unit, or -1. Made for
// texts of many short lines read one field at a time, such as a phone's lists of thousands of rows:
// QStringView::indexOf spends more in its call than in its look at a short field, so this one is
// inline.
inline qsizetype indexOfUnit(QStringView text, qsizetype from, char16_t unit)
{
    // memchr looks for the unit's low byte many bytes at a time; a byte it finds that belongs to
    // another unit (U+0A0A's, U+010A's for a line feed) is stepped over, one unit further on each time.
    const char16_t *units = text.utf16();
    const int lowByte = unit & 0xFF;
    for (qsizetype index = std::max<qsizetype>(from, 0); index < text.size();) {
        const void *found = std::memchr(units + index, lowByte, size_t(text.size() - index) * sizeof(char16_t));
        if (!found)
            return -1;
        const qsizetype at =
            (static_cast<const char *>(found) - reinterpret_cast<const char *>(units)) / qsizetype(sizeof(char16_t));
        if (units[at] == unit)
            return at;
        index = at + 1;
    }
    return -1;
}

enum class Diacritics { Respect, Ignore };

// Orders two texts as the platform's non-literal comparison does: canonically equivalent texts are
// equal (a precomposed letter equals the letter followed by its combining mark), and case and accents
// count or not as asked. Thread-safe.
std::weak_ordering compareText(const QString &left, const QString &right, Qt::CaseSensitivity caseSensitivity,
                               Diacritics diacritics);

// Whether two texts are equal under the same rules.
bool textEquals(const QString &left, const QString &right, Qt::CaseSensitivity caseSensitivity, Diacritics diacritics);

} // namespace platform
