// The automation-script bridge against the simulated Outlook as its own process: the script found
// (or not) afresh for every run, the handler-call events as the peer receives them, the folder map
// of the settings window, and every way a run can end without an answer.
#include "outlook/HMAppleScripter.h"

#include "AppleScripterFixture.h"
#include "outlook/HMOutlookContactFolders.h"
#include "platform/foundation/Clock.h"

#include <QElapsedTimer>

#include <mutex>

using platform::NSAppleEventDescriptor;
using Event = HMAppleScripter::Event;
using BatchItems = HMAppleScripter::BatchItems;
using Conduit = HMAppleScripter::Conduit;
using Listing = HMAppleScripter::Listing;
using Recurrence = HMAppleScripter::Recurrence;

namespace {

// Turns UTF-8 literals into the JSON strings that takeCalls reports, so expected argument and type
// lists compare directly, accented ones such as "Café" included.
QJsonArray texts(std::initializer_list<const char *> items)
{
    QJsonArray array;
    for (const char *item : items)
        array.append(QString::fromUtf8(item));
    return array;
}

} // namespace

// No script is installed before the scripter is built, so its construction and every run below
// find no task; installing one later needs no new scripter.
TEST_F(AppleScripterTest, WithoutTheScriptEveryRunEndsAtOnceAndAScriptInstalledLaterIsFoundByTheNextRun)
{
    seed({{QStringLiteral("folders"), standardFolders()}});
    HMAppleScripter scripter;
    // The task is looked for at construction and comes back null; the console shows that one
    // failed attempt.
    EXPECT_EQ(scripter.scriptTask(), nullptr);
    // The application reference keeps its default even though no task exists.
    EXPECT_EQ(scripter.appReferenceString(), QStringLiteral("Microsoft Outlook"));
    EXPECT_EQ(m_console.countStartingWith(QStringLiteral("-[HMAppleScripter initializeNewScript] no AppleScript task error = ")), 1)
        << m_console.lines().join(u'\n').toStdString();

    // One timer spans all the runs below: with no task each one ends before an event is sent, so
    // together they stay under kAtOnceMs and the peer records no call.
    QElapsedTimer timer;
    timer.start();
    EXPECT_TRUE(scripter.executeScriptSynchronously(scripter.getOutlookAddressBookFoldersEvent()).isNil());
    // Each fetch and scan gives what a failed first call leaves.
    EXPECT_EQ(scripter.propertiesText(Conduit::Contacts, {QStringLiteral("10")}), QString());
    EXPECT_EQ(scripter.getAllContactIdsModifiedSince(QDateTime(), QString()), QStringList{QString()});
    // Both the text fetch and the categories fetch fail, yet the categories line is still
    // appended, so an empty contact text comes as "\r\nCATEGORIES:".
    EXPECT_EQ(scripter.getPropertiesStringForContactId(QStringLiteral("10")), QStringLiteral("\r\nCATEGORIES:"));
    // The two id scans fail differently: idsModifiedAfter gives an empty list, while
    // getAllContactIdsModifiedSince above gives a list with one empty id.
    EXPECT_EQ(scripter.idsModifiedAfter(Conduit::Tasks, QDateTime(), QString()), QStringList());
    // A failed date scan gives distantPast, which the dates test shows is year 1 at midnight UTC.
    EXPECT_EQ(scripter.getLastModifiedDateForOutlookCalendar(QString()), HMAppleScripter::distantPast());
    EXPECT_LT(timer.elapsed(), kAtOnceMs);
    EXPECT_EQ(takeCalls().size(), 0);
    // One more attempt, and one more line, for every run.
    EXPECT_GE(m_console.countStartingWith(QStringLiteral("-[HMAppleScripter initializeNewScript] no AppleScript task error = ")), 6);

    // The same scripter finds the script on its next run, since the lookup happens again for each
    // run.
    installScript();
    const NSAppleEventDescriptor folders = scripter.executeScriptSynchronously(scripter.getOutlookAddressBookFoldersEvent());
    EXPECT_NE(scripter.scriptTask(), nullptr);
    // standardFolders seeds two address books, and the second one's name comes back as "Work".
    ASSERT_EQ(folders.numberOfItems(), 2);
    EXPECT_EQ(folders.descriptorAtIndex(2).descriptorForKeyword(platform::Keyword::Name).stringValue(), QStringLiteral("Work"));

    // The script is read again for every run: one that now names an application nobody runs
    // reaches nobody, and a link put in its place is not followed.
    const QString script = *platform::NSUserAppleScriptTask::applicationScriptsDirectory() + QStringLiteral("/automation.scpt");
    QFile file(script);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("Nobody Runs This\n");
    file.close();
    EXPECT_TRUE(scripter.executeScriptSynchronously(scripter.getOutlookAddressBookFoldersEvent()).isNil());
    ASSERT_NE(scripter.scriptTask(), nullptr);
    // The task exists and takes its application reference from the text just written, but no peer
    // answers to that name, so the run above is nil.
    EXPECT_EQ(scripter.scriptTask()->applicationReference(), QStringLiteral("Nobody Runs This"));
    // The bad script is moved aside and a good one installed, then that one is moved and a
    // symbolic link is left at the script's path.
    ASSERT_TRUE(QFile::rename(script, m_data.path() + QStringLiteral("/moved.scpt")));
    installScript();
    ASSERT_TRUE(QFile::rename(script, m_data.path() + QStringLiteral("/real.scpt")));
    ASSERT_TRUE(QFile::link(m_data.path() + QStringLiteral("/real.scpt"), script));
    const qsizetype failures = m_console.countStartingWith(QStringLiteral("-[HMAppleScripter initializeNewScript] no AppleScript task error = "));
    // The run refuses the link: no task, exactly one more failure line, and no event reaches the
    // peer.
    EXPECT_TRUE(scripter.executeScriptSynchronously(scripter.getOutlookAddressBookFoldersEvent()).isNil());
    EXPECT_EQ(scripter.scriptTask(), nullptr);
    EXPECT_EQ(m_console.countStartingWith(QStringLiteral("-[HMAppleScripter initializeNewScript] no AppleScript task error = ")), failures + 1);
    // The single call is the folders run made right after installation; neither the run aimed at
    // the wrong application nor the run through the link reached the peer.
    EXPECT_EQ(takeCalls().size(), 1);
}

// Checks every field the peer decodes from the handler-call event, not only the handler and its
// arguments.
TEST_F(AppleScripterTest, TheHandlerCallEventReachesThePeerWithItsLayoutByteForByte)
{
    installScript();
    HMAppleScripter scripter;
    // The reference is emptied before the run; the check after the run shows it is the default
    // again.
    scripter.setAppReferenceString(QString());
    EXPECT_FALSE(scripter.executeScriptSynchronously(scripter.getOutlookAddressBookFoldersEvent()).isNil());
    EXPECT_EQ(scripter.appReferenceString(), QStringLiteral("Microsoft Outlook"));
    const QJsonArray calls = takeCalls();
    ASSERT_EQ(calls.size(), 1);
    // The event class 'ascr' with ID 'psbr' is AppleScript's subroutine call. Return ID -1 and
    // transaction ID 0 are the automatic and "any" values. The target is a process serial number
    // ('psn ').
    const QJsonObject expected{
        {QStringLiteral("handler"), QStringLiteral("getAddressBookFolders")},
        {QStringLiteral("arguments"), texts({"Microsoft Outlook"})},
        {QStringLiteral("types"), texts({"utxt"})},
        {QStringLiteral("eventClass"), QStringLiteral("ascr")},
        {QStringLiteral("eventID"), QStringLiteral("psbr")},
        {QStringLiteral("returnID"), -1},
        {QStringLiteral("transactionID"), 0},
        {QStringLiteral("targetType"), QStringLiteral("psn ")},
        // The high word 0, then the low word 2, each in this machine's (little-endian) order.
        {QStringLiteral("targetData"), QStringLiteral("0000000002000000")},
    };
    EXPECT_EQ(calls[0].toObject(), expected);
    // The event is also written to the console once, in its printed form, starting with the class
    // and ID.
    EXPECT_EQ(m_console.countStartingWith(QStringLiteral("event 'ascr'\\'psbr'{")), 1) << m_console.lines().join(u'\n').toStdString();

    // A stored reference is taken at creation, and only then.
    GlobalVariables::setOutlookApplicationReference(QStringLiteral("/Applications/Microsoft Outlook.app"));
    // A scripter built after the global is set takes the stored path, while the scripter built
    // earlier keeps its own reference.
    EXPECT_EQ(HMAppleScripter().appReferenceString(), QStringLiteral("/Applications/Microsoft Outlook.app"));
    EXPECT_EQ(scripter.appReferenceString(), QStringLiteral("Microsoft Outlook"));
}

TEST_F(AppleScripterTest, TheBuildersPackTheirTextsAsThePeerReceivesThem)
{
    installScript();
    HMAppleScripter scripter;
    // This map has only some keys; the builders fill the fields it lacks with defaults or with
    // "(null)", as the expected texts show.
    const QVariantMap recurrence{{QStringLiteral("interval"), QStringLiteral("2")},
                                 {QStringLiteral("startDate"), QStringLiteral("2026-03-02")},
                                 {QStringLiteral("monday"), QStringLiteral("true")},
                                 {QStringLiteral("endDateType"), QStringLiteral("no end type")}};
    // Pairs a built event with the handler name and the text arguments the peer should record for
    // it; the name is only the trace label.
    struct Row
    {
        const char *name;
        Event event;
        const char *handler;
        QJsonArray arguments;
    };
    // The e-mail builder joins "address\tkind" pairs with TABs and drops a kind whose address is
    // empty. The recurrence builders put their fields in one TAB-joined text and the record id
    // second. The category builder for a new category sends the application reference first.
    const Row rows[] = {
        {"e-mails work and other", scripter.setContactEmailsEvent({{QStringLiteral("work"), QStringLiteral("w@x")}, {QStringLiteral("other"), QStringLiteral("o@x")}}, QStringLiteral("7")),
         "setContactEmailAddresses", texts({"7", "w@x\twork\to@x\tother"})},
        {"e-mail home only", scripter.setContactEmailsEvent({{QStringLiteral("home"), QStringLiteral("h@x")}, {QStringLiteral("work"), QString()}}, QStringLiteral("7")),
         "setContactEmailAddresses", texts({"7", "h@x\thome"})},
        {"no e-mails", scripter.setContactEmailsEvent({}, QStringLiteral("7")), "setContactEmailAddresses", texts({"7", ""})},
        {"weekly without end", scripter.setRecurrenceEvent(Recurrence::Weekly, recurrence, QStringLiteral("9")), "setWeeklyRecurrence",
         texts({"2\t2026-03-02\ttrue\tfalse\tfalse\tfalse\tfalse\tfalse\tfalse\t2026-03-02\tno end type", "9"})},
        {"daily without end keeps the missing end date", scripter.setRecurrenceEvent(Recurrence::Daily, recurrence, QStringLiteral("9")),
         "setDailyRecurrence", texts({"2\t2026-03-02\t(null)\tno end type", "9"})},
        {"monthly by day with its defaults", scripter.setRecurrenceEvent(Recurrence::MonthlyByDay, {}, QStringLiteral("9")), "setMonthlyByDayRecurrence",
         texts({"1\t(null)\tfalse\tfalse\tfalse\tfalse\tfalse\tfalse\tfalse\t1\t(null)\tend date type", "9"})},
        {"yearly by date keeps its end date", scripter.setRecurrenceEvent(Recurrence::YearlyByDate, recurrence, QStringLiteral("9")),
         "setYearlyByDateRecurrence", texts({"2\t2026-03-02\t(null)\t(null)\t(null)\tno end type", "9"})},
        {"a category text loses one trailing TAB", scripter.setContactCategoriesEvent(QStringLiteral("A\tB\t\t"), QStringLiteral("7")),
         "setContactCategories", texts({"7", "A\tB\t"})},
        {"event categories", scripter.setCalendarEventCategoriesEvent(QStringLiteral("Work"), QStringLiteral("20")), "setEventCategories",
         texts({"20", "Work"})},
        {"a new event in a folder", scripter.createEventWithPropertiesEvent(QStringLiteral("p"), QStringLiteral("n"), QStringLiteral("true"), QStringLiteral("false"), QStringLiteral("2")),
         "createNewEventInFolderFromStringList", texts({"p", "n", "true", "false", "2"})},
        {"a category with its colour", scripter.makeNewCategoryWithName(QStringLiteral("Café \"x\""), QStringLiteral("{1, 2, 3}")),
         "makeNewCategoryWithNameAndColor", texts({"Microsoft Outlook", "Café \"x\"", "{1, 2, 3}"})},
    };
    // Each row is run and its calls taken on its own, so every takeCalls holds exactly that row's
    // call.
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(row.event.isNil());
        EXPECT_FALSE(scripter.executeScriptSynchronously(row.event).isNil());
        const QJsonArray calls = takeCalls();
        ASSERT_EQ(calls.size(), 1);
        EXPECT_EQ(calls[0][QStringLiteral("handler")].toString(), QLatin1String(row.handler));
        EXPECT_EQ(calls[0][QStringLiteral("arguments")].toArray(), row.arguments);
    }
    // The weekly recurrence has eleven fields, the others as many as their forms name.
    EXPECT_EQ(rows[3].event.paramDescriptorForKeyword(platform::Keyword::DirectObject).descriptorAtIndex(1).stringValue().count(u'\t'), 10);
    // Only one line of this form appears across all the rows, although four rows use the id 9.
    EXPECT_EQ(m_console.count(QStringLiteral("eventId!!! 9")), 1);
    // Comes from the event categories row; the task and contact category builders do not log in
    // this form here.
    EXPECT_EQ(m_console.count(QStringLiteral("categoryString Work")), 1);

    // Without the record's id there is no event, and the console still shows what was asked.
    EXPECT_TRUE(scripter.setContactEmailsEvent({{QStringLiteral("work"), QStringLiteral("w@x")}}, QString()).isNil());
    EXPECT_TRUE(scripter.setTaskCategoriesEvent(QStringLiteral("A"), QString()).isNil());
    EXPECT_TRUE(scripter.setRecurrenceEvent(Recurrence::YearlyByDay, recurrence, QString()).isNil());
    // Two of the three id-less builders log the missing id this way.
    EXPECT_EQ(m_console.count(QStringLiteral("eventId (null)")), 2);
}

// Every builder's handler and argument count as the peer knows them: the peer answers an unknown
// name or a wrong count with an error, which would leave the run without a result.
TEST_F(AppleScripterTest, ThePeerAcceptsEveryBuilderAndRefusesUnknownHandlersAndWrongCounts)
{
    // One record of each kind, in folders 1, 2 and 3, so the handlers that name a record or a
    // folder find one at the peer.
    seed({{QStringLiteral("folders"), standardFolders()},
          {QStringLiteral("contacts"), QJsonArray{QJsonObject{{QStringLiteral("id"), 10}, {QStringLiteral("folder"), 1}}}},
          {QStringLiteral("events"), QJsonArray{QJsonObject{{QStringLiteral("id"), 20}, {QStringLiteral("folder"), 2}}}},
          {QStringLiteral("tasks"), QJsonArray{QJsonObject{{QStringLiteral("id"), 30}, {QStringLiteral("folder"), 3}}}}});
    installScript();
    HMAppleScripter scripter;
    // Record ids for the contact, event and task, a folder id, and a filler text for every other
    // argument.
    const QString c = QStringLiteral("10"), e = QStringLiteral("20"), t = QStringLiteral("30"), f = QStringLiteral("1"), s = QStringLiteral("x");
    const QDateTime date(QDate(2026, 1, 1), QTime(0, 0), Qt::UTC);
    // Each builder appears at least once, some in several argument forms, such as creation with or
    // without a folder.
    QList<Event> events = {
        scripter.getOutlookVersionEvent(), scripter.getExchangeAddressBookFolderIds(s), scripter.getOutlookAddressBookFoldersEvent(),
        scripter.getExchangeCalendarFolderIds(s), scripter.getOutlookCalendarFoldersEvent(), scripter.getExchangeTaskFolderIds(s),
        scripter.getOutlookTaskFoldersEvent(), scripter.deleteContactEvent(c),
        scripter.deleteCalendarEvent(e), scripter.deleteTaskEvent(t), scripter.getAllCategoryPropertiesEvent(),
        scripter.makeNewCategoryWithNameEvent(s), scripter.makeNewCategoryWithName(s, s), scripter.getPropertiesForContactEvent(c),
        scripter.getVcardForContactEvent(c), scripter.getPropertiesForContactsModifiedAfterDateEvent(s),
        scripter.getPropertiesForContactsInFolder(f, s), scripter.createContactWithPropertiesEvent(s), scripter.createContactInFolder(f, s),
        scripter.modifyContact(c, s), scripter.createContactWithPropertiesEvent(s, s), scripter.createContactWithPropertiesEvent(s, s, f),
        scripter.modifyContactEvent(c, s, s), scripter.setContactEmailsEvent({}, c), scripter.setContactCategoriesEvent(s, c),
        scripter.setCalendarEventCategoriesEvent(s, e), scripter.setTaskCategoriesEvent(s, t),
        scripter.createEventWithPropertiesEvent(s, s, s, s), scripter.createEventWithPropertiesEvent(s, s, s, s, f),
        scripter.modifyCalendarEventEvent(e, s, s), scripter.createTaskWithPropertiesEvent(s, s),
        scripter.createTaskWithPropertiesEvent(s, s, f), scripter.modifyTaskEvent(t, s, s), scripter.test(),
        scripter.propertiesRangeEvent(Conduit::Contacts, {c, c}, 1, 10), scripter.getPropertiesForContactEvent(c, 1, 10),
        scripter.getMiscellaneousFieldsForContactEvent(c), scripter.getLengthOfContactPropertiesEvent(c),
        scripter.getContactIds(1, 10, date, QString()), scripter.getContactIds(1, 10, date, f),
        scripter.getContactPropertiesForDupeCheckWithStartRange(1, 10, QStringLiteral("-1")),
        scripter.getContactPropertiesForDupeCheckWithStartRange(1, 10, f), scripter.getAllContactModifiedDatesEventWithStartRange(1, 10),
        scripter.getAllContactModifiedIdsEventWithStartRange(1, 10), scripter.getAllContactEventWithStartRange(1, 10),
    };
    // Each kind with a record and the folder that holds it.
    const std::tuple<Conduit, QString, QString> records[] = {{Conduit::Contacts, c, f},
                                                             {Conduit::CalendarEvents, e, QStringLiteral("2")},
                                                             {Conduit::Tasks, t, QStringLiteral("3")}};
    // For each kind this adds the listings, each with and without its folder, the batches by date
    // and by id with and without a folder, and a properties range for one id and for five.
    for (const auto &[conduit, id, folder] : records) {
        for (const Listing listing : {Listing::ModifiedDates, Listing::Ids, Listing::Properties})
            events << scripter.listingEvent(conduit, listing) << scripter.listingInFolderEvent(conduit, listing, folder);
        for (const BatchItems items : {BatchItems::ModificationDates, BatchItems::Identifiers})
            events << scripter.batchEvent(conduit, items, 1, 10, QString()) << scripter.batchEvent(conduit, items, 1, 10, folder);
        events << scripter.propertiesRangeEvent(conduit, {id}, 1, 10)
               << scripter.propertiesRangeEvent(conduit, {id, id, id, id, id}, 1, 10);
    }
    // Goes through every value from 0 to YearlyByDay, so it relies on the recurrence enumerators
    // being numbered consecutively from zero.
    for (int rule = 0; rule <= int(Recurrence::YearlyByDay); ++rule)
        events << scripter.setRecurrenceEvent(Recurrence(rule), {}, e);
    for (qsizetype i = 0; i < events.size(); ++i) {
        // The handler name is read back from the event's subroutine-name parameter so that a
        // failing run is traced by handler.
        const QString handler = events[i].paramDescriptorForKeyword(platform::Keyword::SubroutineName).stringValue();
        SCOPED_TRACE(handler.toStdString());
        EXPECT_FALSE(scripter.executeScriptSynchronously(events[i]).isNil());
    }
    // No error line and one recorded call per event mean the peer took every handler name and
    // argument count.
    EXPECT_EQ(m_console.countStartingWith(QStringLiteral("ERROR: ")), 0) << m_console.lines().join(u'\n').toStdString();
    EXPECT_EQ(takeCalls().size(), events.size());

    // The developer sample carries three texts where the handler takes two: the peer refuses it.
    EXPECT_TRUE(scripter.executeScriptSynchronously(scripter.createContactWithPropertiesListEvent({})).isNil());
    // The peer reports the count mismatch as error -1721, and the run gives nil.
    EXPECT_EQ(m_console.count(QStringLiteral("ERROR: \u201CmakeNewContactFromStringList\u201D takes 2 arguments, not 3. (-1721)")), 1)
        << m_console.lines().join(u'\n').toStdString();
    // A valid event with only its subroutine name replaced reaches the peer's path for unknown
    // handlers.
    Event unknown = scripter.getOutlookVersionEvent();
    unknown.setParamDescriptor(NSAppleEventDescriptor::descriptorWithString(QStringLiteral("getEverything")), platform::Keyword::SubroutineName);
    EXPECT_TRUE(scripter.executeScriptSynchronously(unknown).isNil());
    EXPECT_EQ(m_console.countStartingWith(QStringLiteral("ERROR: The script doesn't understand the \u201CgetEverything\u201D message. (-1708)")), 1);
}

TEST_F(AppleScripterTest, TheContactFolderMapListsThePeersAddressBooksAndAllFoldersWhenRefused)
{
    seed({{QStringLiteral("folders"), standardFolders()}});
    installScript();
    // The map pairs each address book's name with its id, plus a fixed "All Contact Folders" entry
    // whose value is "allFolders".
    const QVariantMap folders = outlookContactFoldersDictionary(nullptr);
    const QVariantMap expected{{QStringLiteral("All Contact Folders"), QStringLiteral("allFolders")},
                               {QStringLiteral("Address Book"), QStringLiteral("1")},
                               {QStringLiteral("Work"), QStringLiteral("42")}};
    EXPECT_EQ(folders, expected);

    // When the peer refuses the handler, the map keeps only the fixed entry and the refusal is
    // logged once.
    setSwitches({{QStringLiteral("refuseKind"), QStringLiteral("handler")}});
    EXPECT_EQ(outlookContactFoldersDictionary(nullptr), (QVariantMap{{QStringLiteral("All Contact Folders"), QStringLiteral("allFolders")}}));
    EXPECT_EQ(m_console.countStartingWith(QStringLiteral("ERROR: Microsoft Outlook got an error: the script was refused. (-10000)")), 1);
}

TEST(ContactFolders, ItemsLackingANameOrAnIdAreSkipped)
{
    // Builds a folder record that has an id, a name, both or neither, so that each kind of gap can
    // be listed.
    auto item = [](const char *id, const char *name) {
        NSAppleEventDescriptor record = NSAppleEventDescriptor::recordDescriptor();
        if (id)
            record.setDescriptor(NSAppleEventDescriptor::descriptorWithString(QLatin1String(id)), platform::Keyword::ID);
        if (name)
            record.setDescriptor(NSAppleEventDescriptor::descriptorWithString(QString::fromUtf8(name)), platform::Keyword::Name);
        return record;
    };
    NSAppleEventDescriptor list = NSAppleEventDescriptor::listDescriptor();
    list.insertDescriptor(item("5", "Friends"));
    list.insertDescriptor(item(nullptr, "No id"));
    list.insertDescriptor(item("6", nullptr));
    list.insertDescriptor(NSAppleEventDescriptor::descriptorWithString(QStringLiteral("not a record")));
    // A folder named like the fixed entry does not replace it: the expected map keeps
    // "allFolders", not "7".
    list.insertDescriptor(item("7", "All Contact Folders"));
    NSAppleEventDescriptor numeric = NSAppleEventDescriptor::recordDescriptor();
    // An integer id is accepted too and comes out as its decimal text, "8".
    numeric.setDescriptor(NSAppleEventDescriptor::descriptorWithInt32(8), platform::Keyword::ID);
    numeric.setDescriptor(NSAppleEventDescriptor::descriptorWithString(QStringLiteral("Família")), platform::Keyword::Name);
    list.insertDescriptor(numeric);
    const QVariantMap expected{{QStringLiteral("All Contact Folders"), QStringLiteral("allFolders")},
                               {QStringLiteral("Friends"), QStringLiteral("5")},
                               {QStringLiteral("Família"), QStringLiteral("8")}};
    EXPECT_EQ(contactFoldersDictionaryFromResult(list), expected);
    // A nil result still gives the map with its fixed entry alone.
    EXPECT_EQ(contactFoldersDictionaryFromResult({}).size(), 1);
}

TEST_F(AppleScripterTest, AStalledScriptReturnsNothingAfterTheBoundAndAKilledOneAtOnce)
{
    seed({{QStringLiteral("folders"), standardFolders()}});
    installScript();
    // Held by pointer so that the scripter can be destroyed, and its destruction timed, while the
    // stall is still on.
    auto scripter = std::make_unique<HMAppleScripter>();
    setSwitches({{QStringLiteral("stall"), true}});
    QElapsedTimer timer;
    {
        // Inside this clock's scope the run's time bound is reached well under kAtOnceMs of real
        // time, which lets the timeout path end the run quickly.
        RacingClock clock;
        timer.start();
        EXPECT_TRUE(scripter->executeScriptSynchronously(scripter->getOutlookAddressBookFoldersEvent()).isNil());
        EXPECT_LT(timer.elapsed(), kAtOnceMs);
        EXPECT_EQ(m_console.count(QStringLiteral("ERROR: AppleEvent timed out. (-1712)")), 1) << m_console.lines().join(u'\n').toStdString();
        // No thread of the run is left: letting the scripter go waits for nothing.
        timer.restart();
        scripter.reset();
        EXPECT_LT(timer.elapsed(), kAtOnceMs);
    }
    setSwitches({{QStringLiteral("stall"), false}});
    // A fresh scripter, with the stall off, gets both folders again, so the timed-out run left no
    // state in the peer that blocks the next one.
    scripter = std::make_unique<HMAppleScripter>();
    EXPECT_EQ(scripter->executeScriptSynchronously(scripter->getOutlookAddressBookFoldersEvent()).numberOfItems(), 2);

    // The peer dies while answering: the run ends at once with error -609 instead of waiting out
    // the bound.
    setSwitches({{QStringLiteral("killMidReply"), true}});
    timer.restart();
    EXPECT_TRUE(scripter->executeScriptSynchronously(scripter->getOutlookAddressBookFoldersEvent()).isNil());
    EXPECT_LT(timer.elapsed(), kAtOnceMs);
    EXPECT_EQ(m_console.count(QStringLiteral("ERROR: Connection is invalid. (-609)")), 1) << m_console.lines().join(u'\n').toStdString();
    // Once the peer process has ended, the next run gets -600 at once, because no application is
    // running.
    ASSERT_TRUE(m_peer.process().waitForFinished(5000));
    timer.restart();
    EXPECT_TRUE(scripter->executeScriptSynchronously(scripter->getOutlookAddressBookFoldersEvent()).isNil());
    EXPECT_EQ(m_console.count(QStringLiteral("ERROR: Application isn't running. (-600)")), 1);
    EXPECT_LT(timer.elapsed(), kAtOnceMs);
}

TEST_F(AppleScripterTest, TheAsynchronousRunReturnsAtOnceAndTheHandlerStillRuns)
{
    seed({{QStringLiteral("folders"), standardFolders()}});
    installScript();
    HMAppleScripter scripter;
    // Returns without a result; the console gives the event ID as its four-character code in
    // numeric form.
    scripter.executeScriptTaskFromEvent(scripter.getOutlookVersionEvent());
    EXPECT_EQ(m_console.count(QStringLiteral("event.eventID %1").arg(platform::fourCharCode("psbr"))), 1);
    QJsonArray calls;
    // The peer records the call only after this method has returned, so takeCalls is polled until
    // the call shows up.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        calls = takeCalls();
        return !calls.isEmpty();
    })) << "the handler call at the peer";
    EXPECT_EQ(calls[0][QStringLiteral("handler")].toString(), QStringLiteral("getOutlookVersion"));
    EXPECT_EQ(m_console.countStartingWith(QStringLiteral("ERROR: ")), 0);
}
