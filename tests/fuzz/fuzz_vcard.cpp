// Reads arbitrary bytes as one vCard file through every reader the address book runs on a file's
// text: the card parser (vCard 2.1 quoted-printable values and charsets, 3.0, 4.0, folded lines), the
// summary the folder's index keeps, the reading of a person or group with a key per line, the card
// patched for that record and the card written for it, and the folder's own reading of the file. It
// must end in a card or a clean error. What the code promises is checked: a card read is written back
// byte for byte; the record's summary is the card's; a card made here parses again; and the folder's
// entry of the file holds the summary the full parse gives (less a byte order mark in front of a
// text, which the index is known to drop).
#include "platform/addressbook/ABRecord.h"
#include "platform/addressbook/ABVCardMapping.h"
#include "platform/addressbook/VCard.h"
#include "platform/addressbook/VCardFolder.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

using namespace platform;

namespace {

// The file's time, which a card without REV takes.
const QDateTime &fileTime()
{
    static const QDateTime time = QDateTime::fromMSecsSinceEpoch(1765000000000LL, Qt::UTC);
    return time;
}

// A text as the index gives it back: decoding its UTF-8 drops a byte order mark in front, which
// the listing is known to lose (ABAddressBook.AListedPersonGivesInPlaceWhatItsStampHas).
QString asIndexed(const QString &text)
{
    return text.startsWith(QChar(0xFEFF)) ? text.sliced(1) : text;
}

VCardSummary asIndexed(VCardSummary summary)
{
    for (QString *text :
         {&summary.uniqueId, &summary.firstName, &summary.lastName, &summary.organization, &summary.groupName})
        *text = asIndexed(*text);
    for (QString &email : summary.emails)
        email = asIndexed(email);
    return summary;
}

bool isSameSummary(const VCardSummary &first, const VCardSummary &second)
{
    return first.uniqueId == second.uniqueId && first.isGroup == second.isGroup &&
           first.firstName == second.firstName && first.lastName == second.lastName &&
           first.organization == second.organization && first.groupName == second.groupName &&
           first.emails == second.emails;
}

// Every helper a reader runs on a line's value.
void readLines(const VCard &card)
{
    for (const VCardProperty &line : card.properties()) {
        static_cast<void>(line.parameterValues(QStringLiteral("TYPE")));
        static_cast<void>(line.parameterValue(QStringLiteral("CHARSET")));
        for (const QString &part : VCard::splitStructured(line.value, QLatin1Char(';')))
            static_cast<void>(VCard::unescapeText(part));
        if (line.name == QLatin1String("REV"))
            static_cast<void>(ABVCardMapping::dateFromRevision(line.value));
    }
}

// A folder of its own holding the one file, read as the address book reads its folder (without an
// index file: the entry is what the index would keep).
struct CardFolder
{
    QTemporaryDir place;
    QString path = place.path() + QStringLiteral("/cards");
    CardFolder() { QDir().mkpath(path); }
};

void readAsFolderFile(const QByteArray &bytes, const Result<VCard> &card)
{
    static const CardFolder folder;
    QFile file(folder.path + QStringLiteral("/card.vcf"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        std::abort();
    file.close();
    VCardFolder reader(folder.path, QString());
    const Result<VCardFolder::Refreshed> refreshed = reader.refresh();
    if (!refreshed || refreshed->snapshot->entries.size() != 1)
        std::abort();
    const VCardFileEntry &entry = refreshed->snapshot->entries.front();
    if (entry.isReadable != bool(card))
        std::abort();
    const VCardSummary listed = entry.summary();
    static_cast<void>(entry.problem());
    static_cast<void>(entry.uniqueIdUtf8());
    static_cast<void>(entry.lastNameKey());
    if (card && !isSameSummary(listed, asIndexed(ABVCardMapping::summarize(*card, QStringLiteral("card"), fileTime()))))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes(reinterpret_cast<const char *>(data), qsizetype(size));
    const Result<VCard> card = VCard::parse(bytes);
    readAsFolderFile(bytes, card);
    if (!card)
        return 0;
    // A card read is written back as the file held it.
    if (card->serialize() != bytes)
        std::abort();
    readLines(*card);
    const VCardSummary summary = ABVCardMapping::summarize(*card, QStringLiteral("card"), fileTime());
    const std::shared_ptr<ABRecord> record = ABVCardMapping::blankRecord(summary.isGroup, summary.uniqueId);
    const QStringList keys = ABVCardMapping::readCardKeys(*card, *record);
    if (keys.size() != card->properties().size() || !isSameSummary(ABVCardMapping::summaryOfRecord(*record), summary))
        std::abort();
    // What a save of the record writes: the card patched where the record differs, or made anew.
    const QStringList groupNames{QStringLiteral("Friends")};
    static_cast<void>(VCard::parse(ABVCardMapping::patchedCard(*card, *record, groupNames, groupNames).serialize()));
    if (!VCard::parse(ABVCardMapping::cardForRecord(*record, groupNames, groupNames).serialize()))
        std::abort();
    return 0;
}
