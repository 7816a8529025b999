#pragma once

#include <QByteArray>

#include <libical/ical.h>

struct icalcomponent_impl;
struct icalproperty_impl;

// Components and properties as the text libical writes for them, byte for byte (CRLF line ends,
// folding, escaping, parameter quoting), without libical's per-property buffers: the common value
// kinds are written here into one growing array, anything else by libical itself. Any thread may call
// these on objects it alone uses.
namespace platform::icaltext {

QByteArray componentText(icalcomponent_impl *component);
QByteArray propertyText(icalproperty_impl *property);
// libical's name of a property kind (the name of a kind's properties but X- ones, which carry their
// own), without libical's search through its table; null for a kind libical does not name.
const char *propertyKindName(icalproperty_kind kind);
// An unfolded line, without its end, folded as propertyText folds and ended with CRLF.
QByteArray foldedLine(const QByteArray &line);

} // namespace platform::icaltext
