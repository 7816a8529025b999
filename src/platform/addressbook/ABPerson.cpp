/*
 * Adds to the general record what is particular to a person: making one with a new or known unique
 * id, finding its groups through its book, the card's categories that are not group names, the
 * picture bytes, and the types each property accepts. Groups and categories are read through the
 * person's book, so a person in no book has no groups, and none of its categories are filtered out
 * as group names. checkValue sorts property keys into text, multi-value, birthday and picture, and
 * rejects any other key.
 */
#include "platform/addressbook/ABPerson.h"

#include "platform/addressbook/ABAddressBook.h"
#include "platform/addressbook/ABConstants.h"
#include "platform/addressbook/ABGroup.h"
#include "platform/addressbook/ABMultiValue.h"
#include "platform/foundation/Identifiers.h"

#include <QDateTime>

namespace platform {

const QString ABPerson::kImageDataProperty = QStringLiteral("ImageData");

namespace {

bool isTextProperty(const QString &property)
{
    static const QStringList texts = {kABFirstNameProperty,         kABLastNameProperty,
                                      kABMiddleNameProperty,        kABTitleProperty,
                                      kABSuffixProperty,            kABFirstNamePhoneticProperty,
                                      kABLastNamePhoneticProperty,  kABNicknameProperty,
                                      kABOrganizationProperty,      kABDepartmentProperty,
                                      kABJobTitleProperty,          kABNoteProperty};
    return texts.contains(property);
}

bool isMultiValueProperty(const QString &property)
{
    static const QStringList multiValues = {kABPhoneProperty,          kABEmailProperty,   kABURLsProperty,
                                            kABInstantMessageProperty, kABAddressProperty, kABOtherDatesProperty};
    return multiValues.contains(property);
}

Status wrongType(const QString &property, const char *wanted)
{
    return Error(ErrorCode::DataOther, QStringLiteral("%1 takes %2").arg(property, QLatin1String(wanted)));
}

} // namespace

// The person is returned even when the book is null or addRecord refuses it; it then belongs to no
// book.
std::shared_ptr<ABPerson> ABPerson::initWithAddressBook(const std::shared_ptr<ABAddressBook> &book)
{
    std::shared_ptr<ABPerson> person = personWithUniqueId(newUuidText());
    if (book)
        book->addRecord(person);
    return person;
}

std::shared_ptr<ABPerson> ABPerson::personWithUniqueId(const QString &uniqueId)
{
    return std::shared_ptr<ABPerson>(new ABPerson(uniqueId));
}

// Membership is held by the groups, not the person, so every group of the book is asked; the
// result is empty outside a book.
QList<std::shared_ptr<ABGroup>> ABPerson::parentGroups()
{
    const std::shared_ptr<ABAddressBook> book = addressBook();
    QList<std::shared_ptr<ABGroup>> parents;
    if (!book)
        return parents;
    for (const std::shared_ptr<ABGroup> &group : book->groups()) {
        if (group->hasMember(uniqueId()))
            parents.append(group);
    }
    return parents;
}

// Keeps the card's order and drops empty names, names of the book's groups and repeats: card
// categories ["Work", "", "Friends", "Work"] with a group "Friends" give ["Work"].
QStringList ABPerson::categoriesBesideGroups()
{
    ensureLoaded();
    QStringList names;
    // Most cards keep no categories of their own: the book's group names are not gathered for them.
    if (foreignCategories().isEmpty())
        return names;
    const std::shared_ptr<ABAddressBook> book = addressBook();
    const QStringList groupNames = book ? book->groupNames() : QStringList();
    for (const QString &name : std::as_const(foreignCategories())) {
        if (!name.isEmpty() && !groupNames.contains(name) && !names.contains(name))
            names.append(name);
    }
    return names;
}

void ABPerson::setCategoriesBesideGroups(const QStringList &names)
{
    // Compared with the filtered view, so names that already read back the same record no change.
    if (categoriesBesideGroups() == names)
        return;
    // The names of groups among the old ones are written from the groups' members, not from here.
    foreignCategories() = names;
    noteChange(QStringLiteral("CATEGORIES"));
}

QByteArray ABPerson::imageData()
{
    return valueForProperty(kImageDataProperty).toByteArray();
}

bool ABPerson::setImageData(const QByteArray &data)
{
    // An empty picture removes the property rather than storing empty bytes.
    return data.isEmpty() ? bool(removeValueForProperty(kImageDataProperty)) : bool(setValue(data, kImageDataProperty));
}

ABSearchElement ABPerson::searchElementForProperty(const QString &property, const QString &label, const QString &key,
                                                   const QVariant &value, ABSearchComparison comparison)
{
    Q_UNUSED(label);
    return ABSearchElement::forProperty(property, key, value, comparison);
}

Status ABPerson::checkValue(const QString &property, const QVariant &value) const
{
    // The variant's type must be exactly QString; a value Qt could convert, such as a QByteArray,
    // is still refused.
    if (isTextProperty(property))
        return value.typeId() == QMetaType::QString ? success() : wrongType(property, "text");
    if (isMultiValueProperty(property))
        return isMultiValue(value) ? success() : wrongType(property, "a multi-value");
    // A null or invalid QDateTime is refused, so a stored birthday always converts to a valid
    // date.
    if (property == kABBirthdayProperty)
        return value.typeId() == QMetaType::QDateTime && value.toDateTime().isValid() ? success()
                                                                                      : wrongType(property, "a date");
    if (property == kImageDataProperty)
        return value.typeId() == QMetaType::QByteArray ? success() : wrongType(property, "data");
    return Error(ErrorCode::DataOther, QStringLiteral("a person has no property %1").arg(property));
}

} // namespace platform
