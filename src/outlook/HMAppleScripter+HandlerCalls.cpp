// The handler calls of the automation script: one builder per handler, each packing its texts into
// the argument list in the handler's order. Nothing is sent here.
#include "outlook/HMAppleScripter.h"

#include "outlook/HMAppleScripterConsole.h"

using Event = HMAppleScripter::Event;
namespace Console = HMAppleScripterConsole;

namespace {

// What a format's "%@" shows for a missing object.
const QString kMissingObjectText = QStringLiteral("(null)");
// The endDateType value that marks a recurrence as endless. The default "end date type" differs
// from it, so a recurrence without endDateType is never endless.
const QString kNoEndType = QStringLiteral("no end type");

// Only a null text becomes "(null)"; an empty but non-null text still goes through bounded.
QString shown(const QString &text)
{
    return text.isNull() ? kMissingObjectText : Console::bounded(text);
}

// Logs the event's description and returns the same event, so a builder can wrap its result in
// this call.
Event logged(const Event &event)
{
    Console::log(QStringLiteral("event %1").arg(Console::describe(event)));
    return event;
}

// Removes at most one tab, so a text ending in two tabs keeps one.
QString withoutTrailingTab(QString text)
{
    if (text.endsWith(u'\t'))
        text.chop(1);
    return text;
}

// "<address>\twork\t<address>\thome\t<address>\tother", only the non-empty ones, in that order.
QString emailListText(const QVariantMap &emails)
{
    // Keys other than these three are ignored, and so are values that are not strings. For
    // example, {"work": "a@x", "other": "c@y"} gives "a@x\twork\tc@y\tother".
    QString text;
    for (const char *word : {"work", "home", "other"}) {
        const QVariant value = emails.value(QLatin1String(word));
        if (value.typeId() != QMetaType::QString || value.toString().isEmpty())
            continue;
        text += value.toString() + u'\t' + QLatin1String(word) + u'\t';
    }
    return withoutTrailingTab(text);
}

// Describes how one recurrence handler is called: its name, the order of its fields, the endless
// rule, and the format of its log line for the event id.
struct RecurrenceForm
{
    const char *handler;
    QStringList fields;
    bool startEndsWhenEndless; // "no end type" puts the start date in the end-date field
    const char *eventIdLine;
};

// A key present with a valid value gives that value as text, even when it is empty. A missing key
// falls back to the defaults, and a key with no default gives "(null)". For example, a missing
// interval gives "1" and a missing startDate gives "(null)".
QString recurrenceField(const QVariantMap &recurrence, const QString &key)
{
    static const QVariantMap defaults{
        {QStringLiteral("interval"), QStringLiteral("1")},       {QStringLiteral("ordinal"), QStringLiteral("1")},
        {QStringLiteral("endDateType"), QStringLiteral("end date type")}, {QStringLiteral("monday"), QStringLiteral("false")},
        {QStringLiteral("tuesday"), QStringLiteral("false")},    {QStringLiteral("wednesday"), QStringLiteral("false")},
        {QStringLiteral("thursday"), QStringLiteral("false")},   {QStringLiteral("friday"), QStringLiteral("false")},
        {QStringLiteral("saturday"), QStringLiteral("false")},   {QStringLiteral("sunday"), QStringLiteral("false")},
    };
    const QVariant value = recurrence.value(key);
    if (value.isValid())
        return value.toString();
    return defaults.value(key, kMissingObjectText).toString();
}

// The fields joined by TABs, after the defaults and the end rule.
QString recurrenceText(const QVariantMap &recurrence, const RecurrenceForm &form)
{
    QStringList values;
    for (const QString &key : form.fields)
        values.append(recurrenceField(recurrence, key));
    const bool isEndless = recurrenceField(recurrence, QStringLiteral("endDateType")) == kNoEndType;
    // Every form with this rule includes kEnd, so indexOf always finds endDate there.
    if (form.startEndsWhenEndless && isEndless)
        values[form.fields.indexOf(QStringLiteral("endDate"))] = recurrenceField(recurrence, QStringLiteral("startDate"));
    // For example, the daily form with {"interval": "2", "startDate": "S", "endDateType": "no end
    // type"} gives "2\tS\t(null)\tno end type". Daily does not move the start date, so endDate
    // stays "(null)".
    return values.join(u'\t');
}

// Weekdays go in this order, Monday first, and each one missing from the map is sent as "false".
const QStringList kWeekdays{QStringLiteral("monday"),   QStringLiteral("tuesday"), QStringLiteral("wednesday"),
                            QStringLiteral("thursday"), QStringLiteral("friday"),  QStringLiteral("saturday"),
                            QStringLiteral("sunday")};
const QStringList kStart{QStringLiteral("interval"), QStringLiteral("startDate")};
const QStringList kEnd{QStringLiteral("endDate"), QStringLiteral("endDateType")};
const QStringList kDay{QStringLiteral("dayOfTheMonth")};
const QStringList kMonth{QStringLiteral("monthNumber")};
const QStringList kOrdinal{QStringLiteral("ordinal")};

// In the order of HMAppleScripter::Recurrence.
const RecurrenceForm kRecurrenceForms[] = {
    {"setDailyRecurrence", kStart + kEnd, false, "eventId %1"},
    {"setWeeklyRecurrence", kStart + kWeekdays + kEnd, true, "eventId!!! %1"},
    {"setMonthlyByDateRecurrence", kStart + kDay + kEnd, true, "eventId!!! %1"},
    {"setMonthlyByDayRecurrence", kStart + kWeekdays + kOrdinal + kEnd, true, "eventId %1"},
    {"setYearlyByDateRecurrence", kStart + kMonth + kDay + kEnd, false, "eventId %1"},
    {"setYearlyByDayRecurrence", kStart + kWeekdays + kMonth + kOrdinal + kEnd, true, "eventId %1"},
};

// The enum's numeric value indexes these arrays, so each Conduit and Listing value must match the
// position of its word here. For example, Event with Ids gives "getAllEventIds".
QString listingHandler(HMAppleScripter::Conduit conduit, HMAppleScripter::Listing listing)
{
    static const char *const kRecords[] = {"Contact", "Event", "Task"};
    static const char *const kListings[] = {"ModifiedDates", "Ids", "Properties"};
    return QStringLiteral("getAll") + QLatin1String(kRecords[int(conduit)]) + QLatin1String(kListings[int(listing)]);
}

} // namespace

// The version and plain listing calls are not logged; the folder lookups below go through logged.
Event HMAppleScripter::getOutlookVersionEvent() { return applicationCall(QStringLiteral("getOutlookVersion")); }
Event HMAppleScripter::getExchangeAddressBookFolderIds(const QString &argument)
{
    return logged(applicationCall(QStringLiteral("getExchangeAccountAddressBookIds"), {argument}));
}
Event HMAppleScripter::getOutlookAddressBookFoldersEvent()
{
    return logged(applicationCall(QStringLiteral("getAddressBookFolders")));
}
Event HMAppleScripter::getExchangeCalendarFolderIds(const QString &argument)
{
    return logged(applicationCall(QStringLiteral("getExchangeAccountCalendarFolderIds"), {argument}));
}
Event HMAppleScripter::getOutlookCalendarFoldersEvent() { return logged(applicationCall(QStringLiteral("getCalendarFolders"))); }
Event HMAppleScripter::getExchangeTaskFolderIds(const QString &argument)
{
    return logged(applicationCall(QStringLiteral("getExchangeAccountTaskFolderIds"), {argument}));
}
Event HMAppleScripter::getOutlookTaskFoldersEvent() { return logged(applicationCall(QStringLiteral("getTaskFolders"))); }

Event HMAppleScripter::listingEvent(Conduit conduit, Listing listing)
{
    return applicationCall(listingHandler(conduit, listing));
}
Event HMAppleScripter::listingInFolderEvent(Conduit conduit, Listing listing, const QString &folderId)
{
    // The folder id is the only argument. For example, a contact property listing becomes
    // "getAllContactPropertiesInFolder" with that id.
    return applicationCall(listingHandler(conduit, listing) + QStringLiteral("InFolder"), {folderId});
}

Event HMAppleScripter::deleteContactEvent(const QString &contactId)
{
    return applicationCall(QStringLiteral("deleteContact"), {contactId});
}
Event HMAppleScripter::deleteCalendarEvent(const QString &eventId)
{
    return applicationCall(QStringLiteral("deleteEvent"), {eventId});
}
Event HMAppleScripter::deleteTaskEvent(const QString &taskId) { return applicationCall(QStringLiteral("deleteTask"), {taskId}); }
Event HMAppleScripter::getAllCategoryPropertiesEvent() { return applicationCall(QStringLiteral("getAllCategoryProperties")); }
Event HMAppleScripter::makeNewCategoryWithNameEvent(const QString &name)
{
    return applicationCall(QStringLiteral("makeNewCategoryWithName"), {name});
}
// The two-argument form goes to the handler that also takes a color, with the name first.
Event HMAppleScripter::makeNewCategoryWithName(const QString &name, const QString &color)
{
    return applicationCall(QStringLiteral("makeNewCategoryWithNameAndColor"), {name, color});
}
Event HMAppleScripter::getPropertiesForContactEvent(const QString &contactId)
{
    return applicationCall(QStringLiteral("getPropertiesForContact"), {contactId});
}
Event HMAppleScripter::getVcardForContactEvent(const QString &contactId)
{
    return applicationCall(QStringLiteral("getVcardForContact"), {contactId});
}
Event HMAppleScripter::getPropertiesForContactsModifiedAfterDateEvent(const QString &dateText)
{
    return applicationCall(QStringLiteral("getPropertiesForContactsModifiedAfterDate"), {dateText});
}
Event HMAppleScripter::getPropertiesForContactsInFolder(const QString &folderId, const QString &dateText)
{
    return applicationCall(QStringLiteral("getPropertiesForContactsInFolderModifiedAfterDate"), {folderId, dateText});
}

Event HMAppleScripter::createContactWithPropertiesEvent(const QString &properties)
{
    return applicationCall(QStringLiteral("createContactWithProperties"), {properties});
}
Event HMAppleScripter::createContactInFolder(const QString &folderId, const QString &properties)
{
    return applicationCall(QStringLiteral("createContactInFolderWithProperties"), {folderId, properties});
}
Event HMAppleScripter::modifyContact(const QString &contactId, const QString &properties)
{
    return applicationCall(QStringLiteral("modifyContact"), {contactId, properties});
}
// Unlike the one-argument overload, this one goes through plainCall to a string-list handler. Its
// arguments are the properties and then the note.
Event HMAppleScripter::createContactWithPropertiesEvent(const QString &properties, const QString &note)
{
    return plainCall(QStringLiteral("makeNewContactFromStringList"), {properties, note});
}
// The folder id comes last here, whereas createContactInFolder puts it first.
Event HMAppleScripter::createContactWithPropertiesEvent(const QString &properties, const QString &note,
                                                        const QString &folderId)
{
    return plainCall(QStringLiteral("makeNewContactInFolderFromStringList"), {properties, note, folderId});
}
Event HMAppleScripter::modifyContactEvent(const QString &contactId, const QString &properties, const QString &note)
{
    return plainCall(QStringLiteral("updateContactFromStringList"), {contactId, properties, note});
}
// The flags are passed as texts, in this order after the properties and the note.
Event HMAppleScripter::createEventWithPropertiesEvent(const QString &properties, const QString &note,
                                                      const QString &isAllDay, const QString &isBusy)
{
    Console::log(QStringLiteral("propertiesString! %1").arg(shown(properties)));
    return plainCall(QStringLiteral("createNewEventFromStringList"), {properties, note, isAllDay, isBusy});
}
Event HMAppleScripter::createEventWithPropertiesEvent(const QString &properties, const QString &note,
                                                      const QString &isAllDay, const QString &isBusy,
                                                      const QString &folderId)
{
    Console::log(QStringLiteral("propertiesString!! %1").arg(shown(properties)));
    return plainCall(QStringLiteral("createNewEventInFolderFromStringList"), {properties, note, isAllDay, isBusy, folderId});
}
// The id comes first, then the properties and the note.
Event HMAppleScripter::modifyCalendarEventEvent(const QString &eventId, const QString &properties, const QString &note)
{
    Console::log(QStringLiteral("uid %1").arg(shown(eventId)));
    Console::log(QStringLiteral("propertiesString %1").arg(shown(properties)));
    return plainCall(QStringLiteral("updateCalendarEventFromStringList"), {eventId, properties, note});
}
Event HMAppleScripter::createTaskWithPropertiesEvent(const QString &properties, const QString &note)
{
    Console::log(QStringLiteral("createTaskWithPropertiesEvent %1").arg(shown(properties)));
    return plainCall(QStringLiteral("createNewTaskFromStringList"), {properties, note});
}
Event HMAppleScripter::createTaskWithPropertiesEvent(const QString &properties, const QString &note,
                                                     const QString &folderId)
{
    return plainCall(QStringLiteral("createNewTaskInFolderIdFromStringList"), {properties, note, folderId});
}
Event HMAppleScripter::modifyTaskEvent(const QString &taskId, const QString &properties, const QString &note)
{
    Console::log(QStringLiteral("uid %1").arg(shown(taskId)));
    Console::log(QStringLiteral("propertiesString %1").arg(shown(properties)));
    return plainCall(QStringLiteral("updateTaskFromStringList"), {taskId, properties, note});
}

// A null contact id gives a default Event and no call; an empty but non-null id still builds one.
// The emails become one tab-separated text made by emailListText.
Event HMAppleScripter::setContactEmailsEvent(const QVariantMap &emails, const QString &contactId)
{
    if (contactId.isNull())
        return {};
    return plainCall(QStringLiteral("setContactEmailAddresses"), {contactId, emailListText(emails)});
}

// Shared by the three category setters: a null id gives a default Event. A null categories text is
// sent as an empty text, so the handler always gets two arguments. One trailing tab is dropped, so
// "Work\tHome\t" is sent as "Work\tHome".
Event HMAppleScripter::categoriesCall(const QString &handler, const QString &categories, const QString &recordId)
{
    if (recordId.isNull())
        return {};
    return plainCall(handler, {recordId, withoutTrailingTab(categories.isNull() ? QStringLiteral("") : categories)});
}

Event HMAppleScripter::setContactCategoriesEvent(const QString &categories, const QString &contactId)
{
    return categoriesCall(QStringLiteral("setContactCategories"), categories, contactId);
}
// Both lines are logged before the null check, so a call that is skipped still leaves its log
// lines.
Event HMAppleScripter::setCalendarEventCategoriesEvent(const QString &categories, const QString &eventId)
{
    Console::log(QStringLiteral("categoryString %1").arg(shown(categories)));
    Console::log(QStringLiteral("eventId %1").arg(shown(eventId)));
    return categoriesCall(QStringLiteral("setEventCategories"), categories, eventId);
}
Event HMAppleScripter::setTaskCategoriesEvent(const QString &categories, const QString &taskId)
{
    Console::log(QStringLiteral("categoryString %1").arg(shown(categories)));
    Console::log(QStringLiteral("eventId %1").arg(shown(taskId)));
    return categoriesCall(QStringLiteral("setTaskCategories"), categories, taskId);
}

// The rule indexes kRecurrenceForms, so the Recurrence values must keep that array's order. The
// text and the id are logged even when a null id means no call is built. The recurrence text goes
// first and the id second, the reverse of the setters above.
Event HMAppleScripter::setRecurrenceEvent(Recurrence rule, const QVariantMap &recurrence, const QString &eventId)
{
    const RecurrenceForm &form = kRecurrenceForms[int(rule)];
    const QString text = recurrenceText(recurrence, form);
    Console::log(QStringLiteral("propertiesString %1").arg(shown(text)));
    Console::log(QLatin1String(form.eventIdLine).arg(shown(eventId)));
    if (eventId.isNull())
        return {};
    return plainCall(QLatin1String(form.handler), {text, eventId});
}

// The argument is ignored; every call sends the same fixed sample contact, note and address.
Event HMAppleScripter::createContactWithPropertiesListEvent(const QVariant &)
{
    return plainCall(QStringLiteral("makeNewContactFromStringList"),
                     {QStringLiteral("Sample\tContact\tSample Company"), QStringLiteral("sample@example.com\twork"),
                      QStringLiteral("A sample note.")});
}

// Builds the same unlogged call as getOutlookVersionEvent: the same handler with no arguments.
Event HMAppleScripter::test()
{
    return applicationCall(QStringLiteral("getOutlookVersion"));
}
