#pragma once

#include "outlook/HMOutlookDatFileHelper.h"

#include <QStringList>
#include <QVariantMap>

namespace platform {
class NSAppleEventDescriptor;
}

// What the properties listing of an Outlook conduit tells of an item, set beside what a record of the
// other side would become when written there: a contact's first and last name, company and the first
// line of its note; an event's subject, start and end; a task's name, the first line of its note, and
// its start and due days. Texts are trimmed and compared regardless of case. Used to find the item a
// run wrote for a record when the run ended before the item's id was kept, and the user has edited
// the item since.
namespace outlookeditedcopies {

using Conduit = HMOutlookDatFileHelper::Conduit;
// The fields in the conduit's order; none for a conduit the listing does not describe (memos).
QStringList fieldsOfRecord(Conduit conduit, const QVariantMap &record);
QStringList fieldsOfListedItem(Conduit conduit, const platform::NSAppleEventDescriptor &item);
// Whether the item's fields are the written record's but for exactly one, and another field the two
// share holds something (an item alike in empty fields alone resembles anything).
bool isEditedCopy(const QStringList &written, const QStringList &item);

} // namespace outlookeditedcopies
