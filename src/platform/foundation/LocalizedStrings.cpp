#include "platform/foundation/LocalizedStrings.h"

#include "platform/foundation/FileIO.h"
#include "platform/foundation/TextClasses.h"

#include <QLoggingCategory>
#include <QStringDecoder>

#include <algorithm>
#include <optional>
#include <utility>

namespace platform {

namespace {

Q_LOGGING_CATEGORY(lcStrings, "hm.platform.strings")

// A strings table is a few kilobytes; anything this large is not one.
constexpr qsizetype kMaxTableBytes = 16 * 1024 * 1024;

// Characters allowed in an unquoted key or value, so texts such as menu.title or a/b:c need no
// quotes.
bool isBareWordCharacter(QChar character)
{
    return character.isLetterOrNumber() || character == QLatin1Char('_') || character == QLatin1Char('.') ||
           character == QLatin1Char('-') || character == QLatin1Char('$') || character == QLatin1Char(':') ||
           character == QLatin1Char('/');
}

// The one-letter escapes and what they stand for.
std::optional<char16_t> simpleEscape(char16_t letter)
{
    constexpr std::pair<char16_t, char16_t> kEscapes[] = {{u'n', u'\n'}, {u't', u'\t'}, {u'r', u'\r'}, {u'0', 0},
                                                          {u'a', 7},     {u'b', 8},     {u'f', 12},    {u'v', 11}};
    for (const auto &[escape, meaning] : kEscapes) {
        if (escape == letter)
            return meaning;
    }
    return std::nullopt;
}

// Reads one table. Every step consumes at least one character or ends the loop, so the parse is
// bounded by the text's length.
class StringsParser final
{
public:
    // Holds references only, so the text and the name must outlive the parser. parse keeps both
    // alive by using the parser as a temporary.
    StringsParser(const QString &text, const QString &sourceName) : m_text(text), m_sourceName(sourceName) {}

    void parseInto(QHash<QString, QString> &values, QStringList &errors)
    {
        // The loop ends in one of two ways. It returns when the text is used up, or it falls out
        // when a block comment is never closed, which is the only case that reaches the error
        // below.
        while (skipSpaceAndComments()) {
            if (atEnd())
                return;
            const int entryLine = m_line;
            const std::optional<QString> failure = parseEntry(values);
            if (failure) {
                errors.append(QStringLiteral("%1:%2: %3").arg(m_sourceName, QString::number(entryLine), *failure));
                // A failure met on a later line than the entry began (a forgotten ';') already stands
                // at the next entry; otherwise the rest of the entry's line is dropped.
                if (m_line == entryLine)
                    skipRestOfLine();
            }
        }
        errors.append(QStringLiteral("%1:%2: a comment is not closed").arg(m_sourceName, QString::number(m_line)));
    }

private:
    bool atEnd() const { return m_position >= m_text.size(); }
    QChar current() const { return m_text.at(m_position); }

    void advance()
    {
        if (current() == QLatin1Char('\n'))
            ++m_line;
        ++m_position;
    }

    void skipRestOfLine()
    {
        while (!atEnd() && current() != QLatin1Char('\n'))
            advance();
    }

    // Compares in place from the current position. Near the end a marker longer than the rest
    // simply fails to match.
    bool isAt(QLatin1StringView marker) const { return QStringView(m_text).sliced(m_position).startsWith(marker); }

    // Appends the characters from here up to the next quote or backslash (or the end) to the token in
    // one piece, and moves past them: a table's texts are mostly such runs.
    void takePlainRun(QString &token)
    {
        const QStringView rest = QStringView(m_text).sliced(m_position);
        const auto stop = std::find_if(rest.cbegin(), rest.cend(), [](QChar character) {
            return character == QLatin1Char('"') || character == QLatin1Char('\\');
        });
        const QStringView run = rest.first(stop - rest.cbegin());
        token.append(run);
        // The run is consumed without advance(), so its newlines are counted here to keep error
        // lines right.
        m_line += int(run.count(QLatin1Char('\n')));
        m_position += run.size();
    }

    // Skips blanks and comments; answers false when a block comment runs to the end of the text.
    bool skipSpaceAndComments()
    {
        while (!atEnd()) {
            if (current().isSpace()) {
                advance();
            } else if (isAt(QLatin1StringView("//"))) {
                skipRestOfLine();
            } else if (isAt(QLatin1StringView("/*"))) {
                const qsizetype close = m_text.indexOf(QLatin1String("*/"), m_position + 2);
                if (close < 0)
                    return false;
                while (m_position < close + 2)
                    advance();
            } else {
                return true;
            }
        }
        // Reaching the end is not an error here. Callers test atEnd() themselves.
        return true;
    }

    // A key followed by ';' maps to itself. Otherwise the entry is key '=' value ';'. A repeated
    // key keeps the later value.
    std::optional<QString> parseEntry(QHash<QString, QString> &values)
    {
        QString key;
        if (const std::optional<QString> failure = parseToken(key, QStringLiteral("key")))
            return failure;
        if (!skipSpaceAndComments() || atEnd())
            return QStringLiteral("the entry \"%1\" has no ';'").arg(key);
        if (current() == QLatin1Char(';')) {
            advance();
            // The key stands as its own value, so value() gives the same text whether or not the
            // table lists it.
            values.insert(key, key);
            return std::nullopt;
        }
        if (current() != QLatin1Char('='))
            return QStringLiteral("expected '=' after the key \"%1\", found '%2'").arg(key, current());
        advance();
        if (!skipSpaceAndComments() || atEnd())
            return QStringLiteral("the key \"%1\" has no value").arg(key);
        QString value;
        if (const std::optional<QString> failure = parseToken(value, QStringLiteral("value")))
            return failure;
        // If the ';' is forgotten, as in "a" = "b" followed on the next line by "c" = "d";,
        // skipping blanks has already moved onto the next line. The error is reported at the line
        // of "a", and since the line has changed, parseInto does not drop anything, so "c" is
        // still read.
        if (!skipSpaceAndComments() || atEnd() || current() != QLatin1Char(';'))
            return QStringLiteral("expected ';' after the value of \"%1\"").arg(key);
        advance();
        values.insert(key, value);
        return std::nullopt;
    }

    std::optional<QString> parseToken(QString &token, const QString &what)
    {
        // Callers have checked atEnd() first, so current() is valid here and in the error below.
        if (current() == QLatin1Char('"'))
            return parseQuoted(token);
        while (!atEnd() && isBareWordCharacter(current())) {
            token.append(current());
            advance();
        }
        if (token.isEmpty())
            return QStringLiteral("expected a %1, found '%2'").arg(what, current());
        return std::nullopt;
    }

    std::optional<QString> parseQuoted(QString &token)
    {
        advance(); // the opening quote
        while (!atEnd()) {
            // Only a quote or a backslash can stop the run before the end, so the character after
            // it is one of those two.
            takePlainRun(token);
            if (atEnd())
                break;
            const QChar character = current();
            advance();
            if (character == QLatin1Char('"'))
                return std::nullopt;
            // A backslash as the last character leaves the quoted text unclosed.
            if (atEnd())
                break;
            if (const std::optional<QString> failure = parseEscape(token))
                return failure;
        }
        return QStringLiteral("a quoted text is not closed");
    }

    std::optional<QString> parseEscape(QString &token)
    {
        const QChar escaped = current();
        advance();
        if (const std::optional<char16_t> simple = simpleEscape(escaped.unicode())) {
            token.append(QChar(*simple));
            return std::nullopt;
        }
        if (escaped != QLatin1Char('u') && escaped != QLatin1Char('U')) {
            // \" and \\ and any other escaped character stand for themselves.
            token.append(escaped);
            return std::nullopt;
        }
        char16_t code = 0;
        for (int digit = 0; digit < 4; ++digit) {
            const int nibble = atEnd() ? -1 : hexDigitValue(current().unicode());
            if (nibble < 0)
                return QStringLiteral("\\%1 needs four hexadecimal digits").arg(escaped);
            code = char16_t(code * 16 + nibble);
            advance();
        }
        token.append(QChar(code));
        return std::nullopt;
    }

    const QString &m_text;
    const QString &m_sourceName;
    qsizetype m_position = 0;
    int m_line = 1;
};

std::optional<QString> decodeTable(const QByteArray &bytes, QString &text)
{
    // UTF-16 is chosen only when the bytes begin with a byte-order mark of either order. Anything
    // else is decoded as UTF-8.
    const bool isUtf16 = bytes.startsWith("\xFF\xFE") || bytes.startsWith("\xFE\xFF");
    auto decoder = QStringDecoder(isUtf16 ? QStringConverter::Utf16 : QStringConverter::Utf8);
    text = decoder(bytes);
    // Any invalid sequence rejects the whole table rather than keeping the text with replacement
    // characters.
    if (decoder.hasError())
        return isUtf16 ? QStringLiteral("not valid UTF-16") : QStringLiteral("not valid UTF-8");
    return std::nullopt;
}

} // namespace

LocalizedStrings LocalizedStrings::parse(const QByteArray &bytes, const QString &sourceName)
{
    LocalizedStrings table;
    QString text;
    // An oversized input gets one error and no decoding or parsing, so the table stays empty.
    if (bytes.size() > kMaxTableBytes) {
        table.m_errors.append(
            QStringLiteral("%1: %2 bytes is too large for a strings table").arg(sourceName, QString::number(bytes.size())));
    } else if (const std::optional<QString> failure = decodeTable(bytes, text)) {
        table.m_errors.append(QStringLiteral("%1: %2").arg(sourceName, *failure));
    } else {
        // Entries parsed before an error are kept, so a partly bad table still answers for its
        // good keys.
        StringsParser(text, sourceName).parseInto(table.m_values, table.m_errors);
    }
    for (const QString &error : std::as_const(table.m_errors))
        qCWarning(lcStrings).noquote() << error;
    return table;
}

LocalizedStrings LocalizedStrings::load(const QString &path)
{
    // A file that cannot be read gives an empty table with one error, and then every lookup
    // returns its key.
    const Result<QByteArray> bytes = readWholeFile(path);
    if (!bytes) {
        LocalizedStrings table;
        table.m_errors.append(bytes.error().message());
        qCWarning(lcStrings).noquote() << bytes.error().message();
        return table;
    }
    return parse(*bytes, path);
}

QString LocalizedStrings::value(const QString &key) const
{
    // A missing key returns the key itself. A key present with an empty value returns the empty
    // text.
    return m_values.value(key, key);
}

QString LocalizedStrings::value(const QString &key, const QString &defaultValue) const
{
    const auto found = m_values.constFind(key);
    if (found != m_values.cend())
        return *found;
    // An empty default counts as no default, so a missing key then returns the key itself.
    return defaultValue.isEmpty() ? key : defaultValue;
}

} // namespace platform
