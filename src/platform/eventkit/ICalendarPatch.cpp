#include "platform/eventkit/ICalendarPatch.h"

#include "platform/eventkit/ICalendarCodec.h"
#include "platform/eventkit/ICalendarText.h"

#include <QDateTime>
#include <QList>
#include <QSet>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numeric>
#include <span>

namespace platform::icalpatch {

namespace {

// Deeper nesting than any calendar has is not patched: the file is written whole instead.
constexpr int kMaxDepth = 16;

// A line as the file holds it, folded continuation lines included, and the name it starts with.
struct TextLine
{
    qsizetype begin = 0;
    qsizetype end = 0;
    QByteArray name;
};

// A component of the text: its BEGIN and END lines, and its lines and components in the order of
// the text, a line as its index and a component as -1 minus its index among the children. Once
// matchesParse has matched it to a component of the parse, each child's match among that component's
// children, and the match's key, are beside it.
struct TextComponent
{
    QByteArray kind;
    qsizetype beginLine = -1;
    qsizetype endLine = -1;
    QList<qsizetype> parts;
    QList<TextComponent> children;
    QList<icalcomponent *> partners;
    QList<QByteArray> partnerKeys;
};

// A name and what holds it. Lists of them are sorted by name, those of one name in the order they
// were found, so that what a name holds is found by a binary search, with no table built for it.
template <typename Value> struct Named
{
    QByteArray name;
    Value value;
};

struct NameOrder
{
    template <typename Value> bool operator()(const Named<Value> &item, const QByteArray &name) const
    {
        return item.name < name;
    }
    template <typename Value> bool operator()(const QByteArray &name, const Named<Value> &item) const
    {
        return name < item.name;
    }
    template <typename Value> bool operator()(const Named<Value> &one, const Named<Value> &other) const
    {
        return one.name < other.name;
    }
};

template <typename Value> QList<Named<Value>> sortedByName(QList<Named<Value>> items)
{
    std::stable_sort(items.begin(), items.end(), NameOrder{});
    return items;
}

// What the name holds in a list sorted by name, in the order it was found.
template <typename Value>
std::span<const Named<Value>> namedIn(const QList<Named<Value>> &sorted, const QByteArray &name)
{
    const Named<Value> *begin = sorted.constData();
    const auto [first, last] = std::equal_range(begin, begin + sorted.size(), name, NameOrder{});
    return std::span<const Named<Value>>(first, last);
}

// The name the logical line [begin, end) starts with, read as a parser unfolds it: a fold may fall
// within the name too ("SUMM" CRLF " ARY:..."), and a name read only up to the fold would be another
// name, whose line the patch would keep beside the property written anew. A name the line holds as
// it is (unfolded, upper case, without spaces around it), as nearly every one is, refers to the
// text's bytes, which outlive the patch, without a copy.
QByteArray nameOf(const QByteArray &bytes, qsizetype begin, qsizetype end)
{
    QByteArray name;
    qsizetype runStart = begin; // the name's bytes since the last fold, taken at once
    qsizetype at = begin;
    for (; at < end; ++at) {
        const char byte = bytes[at];
        const bool isFold = (byte == '\n' && at + 1 < end) || (byte == '\r' && at + 2 < end && bytes[at + 1] == '\n');
        if (isFold) {
            name.append(bytes.constData() + runStart, at - runStart);
            at += byte == '\r' ? 2 : 1; // past the line end and the space or tab that folds
            runStart = at + 1;
            continue;
        }
        if (byte == ';' || byte == ':' || byte == '\r' || byte == '\n')
            break;
    }
    if (runStart == begin)
        return QByteArray::fromRawData(bytes.constData() + begin, at - begin).trimmed().toUpper();
    name.append(bytes.constData() + runStart, at - runStart);
    return std::move(name).trimmed().toUpper();
}

QList<TextLine> logicalLines(const QByteArray &bytes)
{
    QList<TextLine> lines;
    lines.reserve(std::count(bytes.cbegin(), bytes.cend(), '\n') + 1);
    qsizetype at = 0;
    while (at < bytes.size()) {
        const qsizetype newline = bytes.indexOf('\n', at);
        const qsizetype end = newline < 0 ? bytes.size() : newline + 1;
        if (!lines.isEmpty() && (bytes[at] == ' ' || bytes[at] == '\t'))
            lines.last().end = end;
        else
            lines.append(TextLine{at, end, {}});
        at = end;
    }
    for (TextLine &line : lines)
        line.name = nameOf(bytes, line.begin, line.end);
    return lines;
}

// What follows the colon of a BEGIN or END line.
QByteArray componentKindOf(const QByteArray &bytes, const TextLine &line)
{
    const qsizetype colon = bytes.indexOf(':', line.begin);
    if (colon < 0 || colon >= line.end)
        return {};
    return bytes.mid(colon + 1, line.end - colon - 1).trimmed().toUpper();
}

// The component whose BEGIN line is at `at`; `at` ends after its END line.
std::optional<TextComponent> readComponent(const QByteArray &bytes, const QList<TextLine> &lines, qsizetype &at,
                                           int depth)
{
    TextComponent component;
    component.kind = componentKindOf(bytes, lines.at(at));
    component.beginLine = at++;
    while (at < lines.size()) {
        const QByteArray &name = lines.at(at).name;
        if (name == "END") {
            // An END line closes the open component whatever kind it names ("END:VTOOD"), as libical
            // reads it; the line itself is kept as the file has it.
            component.endLine = at++;
            return component;
        }
        if (name != "BEGIN") {
            component.parts.append(at++);
            continue;
        }
        if (depth >= kMaxDepth)
            return std::nullopt;
        std::optional<TextComponent> child = readComponent(bytes, lines, at, depth + 1);
        if (!child)
            return std::nullopt;
        component.parts.append(-1 - component.children.size());
        component.children.append(std::move(*child));
    }
    return std::nullopt;
}

QList<icalcomponent *> childrenOf(icalcomponent *component)
{
    QList<icalcomponent *> children;
    for (icalcomponent *child = icalcomponent_get_first_component(component, ICAL_ANY_COMPONENT); child;
         child = icalcomponent_get_next_component(component, ICAL_ANY_COMPONENT))
        children.append(child);
    return children;
}

QByteArray takeText(char *text)
{
    QByteArray bytes(text ? text : "");
    std::free(text);
    return bytes;
}

// An X- property's own name, else its kind's: the kinds' names are libical's lasting texts, used in
// place without a copy.
QByteArray nameOf(icalproperty *property)
{
    const icalproperty_kind kind = icalproperty_isa(property);
    if (const char *xName = kind == ICAL_X_PROPERTY ? icalproperty_get_x_name(property) : nullptr)
        return QByteArray(xName).toUpper();
    const char *name = icaltext::propertyKindName(kind);
    return QByteArray::fromRawData(name ? name : "", name ? qsizetype(std::strlen(name)) : 0).toUpper();
}

using PropertiesByName = QList<Named<icalproperty *>>;

// libical's notes of lines it could not read are its own: they are never compared nor written.
PropertiesByName propertiesByName(icalcomponent *component)
{
    PropertiesByName properties;
    properties.reserve(icalcomponent_count_properties(component, ICAL_ANY_PROPERTY));
    for (icalproperty *property = icalcomponent_get_first_property(component, ICAL_ANY_PROPERTY); property;
         property = icalcomponent_get_next_property(component, ICAL_ANY_PROPERTY)) {
        if (icalproperty_isa(property) != ICAL_XLICERROR_PROPERTY)
            properties.append({nameOf(property), property});
    }
    return sortedByName(std::move(properties));
}

bool isTimeProperty(icalproperty_kind kind)
{
    return kind == ICAL_DTSTART_PROPERTY || kind == ICAL_DTEND_PROPERTY || kind == ICAL_DUE_PROPERTY ||
           kind == ICAL_RECURRENCEID_PROPERTY;
}

// A time written anew that names the same moment, or the same day, as the one it replaces.
bool isSameTime(icalproperty *before, icalcomponent *beforeItem, icalproperty *after, icalcomponent *afterItem)
{
    if (icalproperty_isa(before) != icalproperty_isa(after) || !isTimeProperty(icalproperty_isa(before)))
        return false;
    const icaltimetype old = icalproperty_get_datetime_with_component(before, beforeItem);
    const icaltimetype now = icalproperty_get_datetime_with_component(after, afterItem);
    if (icaltime_is_null_time(old) || icaltime_is_null_time(now) || old.is_date != now.is_date)
        return false;
    if (old.is_date)
        return old.year == now.year && old.month == now.month && old.day == now.day;
    return icalcodec::dateFromIcalTime(old) == icalcodec::dateFromIcalTime(now);
}

bool isSameProperty(icalproperty *before, icalcomponent *beforeItem, icalproperty *after, icalcomponent *afterItem)
{
    if (isSameTime(before, beforeItem, after, afterItem))
        return true;
    return icaltext::propertyText(before) == icaltext::propertyText(after);
}

// The names of the properties the change altered, added or removed, sorted.
QList<QByteArray> changedNames(icalcomponent *before, icalcomponent *after, const PropertiesByName &beforeProperties,
                               const PropertiesByName &afterProperties)
{
    QList<QByteArray> names;
    names.reserve(beforeProperties.size() + afterProperties.size());
    for (const PropertiesByName *properties : {&beforeProperties, &afterProperties}) {
        for (const Named<icalproperty *> &property : *properties)
            names.append(property.name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    QList<QByteArray> changed;
    for (const QByteArray &name : std::as_const(names)) {
        const std::span<const Named<icalproperty *>> old = namedIn(beforeProperties, name);
        const std::span<const Named<icalproperty *>> now = namedIn(afterProperties, name);
        bool isSame = old.size() == now.size();
        for (std::size_t at = 0; isSame && at < old.size(); ++at)
            isSame = isSameProperty(old[at].value, before, now[at].value, after);
        if (!isSame)
            changed.append(name);
    }
    return changed;
}

// What tells a component from its siblings: its kind, UID and RECURRENCE-ID, or a zone's TZID, and
// its place among the siblings that share those.
QByteArray baseKeyOf(icalcomponent *component)
{
    QByteArray key = icalcomponent_kind_to_string(icalcomponent_isa(component));
    if (const char *uid = icalcomponent_get_uid(component))
        key += QByteArray("|") + uid;
    if (icalproperty *recurrenceId = icalcomponent_get_first_property(component, ICAL_RECURRENCEID_PROPERTY))
        key += "|" + takeText(icalproperty_get_value_as_string_r(recurrenceId));
    if (icalproperty *zone = icalcomponent_get_first_property(component, ICAL_TZID_PROPERTY))
        key += QByteArray("|") + icalproperty_get_tzid(zone);
    return key;
}

// The base keys made unique: each followed by its place among the earlier ones alike ("#0", "#1" ...).
QList<QByteArray> keysOfBases(const QList<QByteArray> &bases)
{
    if (bases.size() < 2)
        return bases.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{bases.first() + "#0"};
    QList<qsizetype> order(bases.size());
    std::iota(order.begin(), order.end(), 0);
    // Ordered by base, then by place: what a stable sort gives, with no buffer taken for it.
    std::sort(order.begin(), order.end(), [&bases](qsizetype one, qsizetype other) {
        const int byBase = bases.at(one).compare(bases.at(other));
        return byBase != 0 ? byBase < 0 : one < other;
    });
    QList<QByteArray> keys(bases.size());
    qsizetype seen = 0;
    for (qsizetype at = 0; at < order.size(); ++at) {
        seen = at > 0 && bases.at(order.at(at)) == bases.at(order.at(at - 1)) ? seen + 1 : 0;
        keys[order.at(at)] = bases.at(order.at(at)) + "#" + QByteArray::number(seen);
    }
    return keys;
}

QList<QByteArray> keysOf(const QList<icalcomponent *> &components)
{
    QList<QByteArray> bases;
    bases.reserve(components.size());
    for (icalcomponent *component : components)
        bases.append(baseKeyOf(component));
    return keysOfBases(bases);
}

// Where each key lies in its list (keys are unique), found by a binary search: a calendar of many
// components matches its components in time n log n in them, and one of a few builds no table.
class KeyPlaces final
{
public:
    explicit KeyPlaces(const QList<QByteArray> &keys)
    {
        m_sorted.reserve(keys.size());
        for (qsizetype at = 0; at < keys.size(); ++at)
            m_sorted.append({keys.at(at), at});
        std::sort(m_sorted.begin(), m_sorted.end(), NameOrder{});
    }

    // The key's place in the list, or -1.
    qsizetype placeOf(const QByteArray &key) const
    {
        const std::span<const Named<qsizetype>> found = namedIn(m_sorted, key);
        return found.empty() ? -1 : found.front().value;
    }

private:
    QList<Named<qsizetype>> m_sorted;
};

// Whether a line end followed by a space or a tab (a fold) is in the text.
bool hasFold(const QByteArray &text)
{
    for (qsizetype at = text.indexOf('\n'); at >= 0 && at + 1 < text.size(); at = text.indexOf('\n', at + 1)) {
        if (text[at + 1] == ' ' || text[at + 1] == '\t')
            return true;
    }
    return false;
}

// A line unfolded, without its end.
QByteArray unfolded(QByteArray text)
{
    // Each of the texts replaced holds a fold: a line of none, as most are, is left as it is.
    if (hasFold(text))
        text.replace("\r\n ", "").replace("\r\n\t", "").replace("\n ", "").replace("\n\t", "");
    while (text.endsWith('\n') || text.endsWith('\r'))
        text.chop(1);
    return text;
}

// The length of an unfolded line's name and parameters: up to its first colon outside quotes.
qsizetype headLength(const QByteArray &line)
{
    bool isQuoted = false;
    for (qsizetype at = 0; at < line.size(); ++at) {
        isQuoted = line[at] == '"' ? !isQuoted : isQuoted;
        if (line[at] == ':' && !isQuoted)
            return at;
    }
    return -1;
}

// The value of a line of the text, unfolded: what follows its first colon outside quotes.
QByteArray valueOf(const QByteArray &bytes, const TextLine &line)
{
    const QByteArray text = unfolded(bytes.mid(line.begin, line.end - line.begin));
    const qsizetype head = headLength(text);
    return head < 0 ? QByteArray() : text.mid(head + 1).trimmed();
}

// The key of a component of the text, made as baseKeyOf makes that of its parse.
QByteArray textKeyOf(const QByteArray &bytes, const QList<TextLine> &lines, const TextComponent &component)
{
    QByteArray key = icalcomponent_kind_to_string(icalcomponent_string_to_kind(component.kind.constData()));
    for (const char *name : {"UID", "RECURRENCE-ID", "TZID"}) {
        for (const qsizetype part : component.parts) {
            if (part >= 0 && lines.at(part).name == name) {
                key += "|" + valueOf(bytes, lines.at(part));
                break;
            }
        }
    }
    return key;
}

// For each component of the text, in its order, the index of its match among the children of the
// parse (whose keys are given): by key (libical holds a calendar's zones before its other components,
// whatever the file's order), else by place and kind (a key the text says otherwise than the parse,
// as the id a file without a UID is given). Nothing when neither matches.
std::optional<QList<qsizetype>> partnersInText(const QByteArray &bytes, const QList<TextLine> &lines,
                                               const TextComponent &text, const QList<icalcomponent *> &children,
                                               const QList<QByteArray> &keys)
{
    if (children.size() != text.children.size())
        return std::nullopt;
    QList<QByteArray> bases;
    bases.reserve(text.children.size());
    for (const TextComponent &child : text.children)
        bases.append(textKeyOf(bytes, lines, child));
    const KeyPlaces places(keys);
    const QList<QByteArray> textKeys = keysOfBases(bases);
    QList<qsizetype> byKey;
    QList<qsizetype> byPlace;
    for (qsizetype at = 0; at < bases.size(); ++at) {
        byKey.append(places.placeOf(textKeys.at(at)));
        const QByteArray kind = icalcomponent_kind_to_string(icalcomponent_isa(children.at(at)));
        byPlace.append(bases.at(at).startsWith(kind + "|") || bases.at(at) == kind ? at : -1);
    }
    if (!byKey.contains(-1))
        return byKey;
    if (!byPlace.contains(-1))
        return byPlace;
    return std::nullopt;
}

// Whether the text holds the components of the parse, each matched by its key, at every depth; the
// matches are noted beside the text's components.
bool matchesParse(const QByteArray &bytes, const QList<TextLine> &lines, TextComponent &text, icalcomponent *parse,
                  int depth)
{
    if (depth >= kMaxDepth)
        return false;
    const QList<icalcomponent *> children = childrenOf(parse);
    const QList<QByteArray> keys = keysOf(children);
    const std::optional<QList<qsizetype>> partners = partnersInText(bytes, lines, text, children, keys);
    if (!partners)
        return false;
    text.partners.clear();
    text.partnerKeys.clear();
    for (const qsizetype partner : *partners) {
        text.partners.append(children.at(partner));
        text.partnerKeys.append(keys.at(partner));
    }
    for (qsizetype at = 0; at < text.children.size(); ++at) {
        if (!matchesParse(bytes, lines, text.children[at], text.partners.at(at), depth + 1))
            return false;
    }
    return true;
}

// What a component's patch reads of its parse before and after the change, and of its text.
struct ComponentChange
{
    PropertiesByName beforeProperties;
    PropertiesByName afterProperties;
    QList<QByteArray> changed; // sorted
    QList<Named<qsizetype>> linesByName;
    QList<QByteArray> added; // sorted: the changed names the text has no line of
    QList<icalcomponent *> afterChildren;
    QList<QByteArray> afterKeys;

    bool isChanged(const QByteArray &name) const { return std::binary_search(changed.cbegin(), changed.cend(), name); }
};

class Patcher final
{
public:
    Patcher(const QByteArray &bytes, const QList<TextLine> &lines)
        : m_bytes(bytes), m_lines(lines),
          m_lineEnd(bytes.indexOf("\r\n") >= 0 || bytes.indexOf('\n') < 0 ? "\r\n" : "\n")
    {
    }

    void copyLines(qsizetype from, qsizetype to)
    {
        if (from < to)
            m_out.append(m_bytes.constData() + m_lines.at(from).begin, m_lines.at(to - 1).end - m_lines.at(from).begin);
    }

    // libical's own text, its line ends made those of the file; the zones it names are noted.
    void writeGenerated(const QByteArray &text)
    {
        noteZonesNamed(text);
        m_out += m_lineEnd == "\r\n" ? text : QByteArray(text).replace("\r\n", "\n");
    }

    void patchComponent(const TextComponent &text, icalcomponent *before, icalcomponent *after);
    QByteArray result() const { return m_out; }

private:
    void writeAddedProperties(icalcomponent *after, const ComponentChange &change);
    ComponentChange changeOf(const TextComponent &text, icalcomponent *before, icalcomponent *after) const;
    void patchLine(qsizetype line, const ComponentChange &change);
    void writeChangedProperties(const QByteArray &name, const ComponentChange &change);

    void noteZonesNamed(const QByteArray &text);
    void writeAddedChildren(const TextComponent &text, const ComponentChange &change);

    const QByteArray &m_bytes;
    const QList<TextLine> &m_lines;
    const QByteArray m_lineEnd;
    QByteArray m_out;
    // The TZIDs the lines written anew name: a zone the change added is written only for them.
    QSet<QByteArray> m_namedZones;
};

void Patcher::noteZonesNamed(const QByteArray &text)
{
    static const QByteArray parameter = ";TZID=";
    for (qsizetype at = text.indexOf(parameter); at >= 0; at = text.indexOf(parameter, at + 1)) {
        const qsizetype start = at + parameter.size();
        qsizetype end = start;
        const bool isQuoted = end < text.size() && text[end] == '"';
        end += isQuoted ? 1 : 0;
        while (end < text.size() && (isQuoted ? text[end] != '"' : text[end] != ':' && text[end] != ';'))
            ++end;
        m_namedZones.insert(text.mid(start + (isQuoted ? 1 : 0), end - start - (isQuoted ? 1 : 0)));
    }
}

// The components the change added: zones after the rest, and only those a line written anew names.
void Patcher::writeAddedChildren(const TextComponent &text, const ComponentChange &change)
{
    const KeyPlaces before(text.partnerKeys);
    for (const bool isZone : {false, true}) {
        for (qsizetype at = 0; at < change.afterChildren.size(); ++at) {
            icalcomponent *child = change.afterChildren.at(at);
            if (before.placeOf(change.afterKeys.at(at)) >= 0 ||
                (icalcomponent_isa(child) == ICAL_VTIMEZONE_COMPONENT) != isZone)
                continue;
            icalproperty *zone = icalcomponent_get_first_property(child, ICAL_TZID_PROPERTY);
            if (isZone && (!zone || !m_namedZones.contains(icalproperty_get_tzid(zone))))
                continue;
            writeGenerated(icaltext::componentText(child));
        }
    }
}

// The properties the change added under names the text does not hold, in the component's order.
void Patcher::writeAddedProperties(icalcomponent *after, const ComponentChange &change)
{
    if (change.added.isEmpty())
        return;
    for (icalproperty *property = icalcomponent_get_first_property(after, ICAL_ANY_PROPERTY); property;
         property = icalcomponent_get_next_property(after, ICAL_ANY_PROPERTY)) {
        if (icalproperty_isa(property) != ICAL_XLICERROR_PROPERTY &&
            std::binary_search(change.added.cbegin(), change.added.cend(), nameOf(property)))
            writeGenerated(icaltext::propertyText(property));
    }
}

// `before` is the component of the parse matchesParse matched the text's to.
ComponentChange Patcher::changeOf(const TextComponent &text, icalcomponent *before, icalcomponent *after) const
{
    ComponentChange change;
    change.beforeProperties = propertiesByName(before);
    change.afterProperties = propertiesByName(after);
    change.changed = changedNames(before, after, change.beforeProperties, change.afterProperties);
    for (const qsizetype part : text.parts) {
        if (part >= 0)
            change.linesByName.append({m_lines.at(part).name, part});
    }
    change.linesByName = sortedByName(std::move(change.linesByName));
    for (const QByteArray &name : std::as_const(change.changed)) {
        if (namedIn(change.linesByName, name).empty())
            change.added.append(name);
    }
    change.afterChildren = childrenOf(after);
    change.afterKeys = keysOf(change.afterChildren);
    return change;
}

// A property line: kept when its property did not change; else, at the first line of its name, the
// properties of that name as changed.
void Patcher::patchLine(qsizetype line, const ComponentChange &change)
{
    const QByteArray &name = m_lines.at(line).name;
    if (!change.isChanged(name))
        copyLines(line, line + 1);
    else if (namedIn(change.linesByName, name).front().value == line)
        writeChangedProperties(name, change);
}

// The properties of a name the change altered, in place of the lines of that name. Where the file
// has a line for each property, one the change left alone keeps its line, and one whose value alone
// changed keeps the file's name and parameters byte for byte (their case, quoting and order) with
// the new value after them.
void Patcher::writeChangedProperties(const QByteArray &name, const ComponentChange &change)
{
    const std::span<const Named<icalproperty *>> before = namedIn(change.beforeProperties, name);
    const std::span<const Named<icalproperty *>> after = namedIn(change.afterProperties, name);
    const std::span<const Named<qsizetype>> lines = namedIn(change.linesByName, name);
    for (std::size_t at = 0; at < after.size(); ++at) {
        const QByteArray text = unfolded(icaltext::propertyText(after[at].value));
        const QByteArray old = at < before.size() ? unfolded(icaltext::propertyText(before[at].value)) : QByteArray();
        const qsizetype head = headLength(text);
        const bool hasOwnLine = before.size() == lines.size() && at < lines.size();
        const TextLine line = hasOwnLine ? m_lines.at(lines[at].value) : TextLine{};
        const QByteArray fileLine = unfolded(m_bytes.mid(line.begin, line.end - line.begin));
        const qsizetype fileHead = headLength(fileLine);
        if (hasOwnLine && old == text)
            copyLines(lines[at].value, lines[at].value + 1);
        else if (hasOwnLine && head >= 0 && fileHead >= 0 && old.startsWith(text.left(head + 1)))
            writeGenerated(icaltext::foldedLine(fileLine.left(fileHead + 1) + text.mid(head + 1)));
        else
            writeGenerated(icaltext::propertyText(after[at].value));
    }
}

void Patcher::patchComponent(const TextComponent &text, icalcomponent *before, icalcomponent *after)
{
    const ComponentChange change = changeOf(text, before, after);
    const KeyPlaces afterPlaces(change.afterKeys);
    bool hasWrittenAdded = false;
    copyLines(text.beginLine, text.beginLine + 1);
    for (const qsizetype part : text.parts) {
        if (part >= 0) {
            patchLine(part, change);
            continue;
        }
        if (!hasWrittenAdded)
            writeAddedProperties(after, change);
        hasWrittenAdded = true;
        const qsizetype child = -1 - part;
        const qsizetype kept = afterPlaces.placeOf(text.partnerKeys.at(child));
        if (kept >= 0)
            patchComponent(text.children.at(child), text.partners.at(child), change.afterChildren.at(kept));
    }
    if (!hasWrittenAdded)
        writeAddedProperties(after, change);
    writeAddedChildren(text, change);
    copyLines(text.endLine, text.endLine + 1);
}

void removeChild(icalcomponent *parent, icalcomponent *child)
{
    icalcomponent_remove_component(parent, child);
    icalcomponent_free(child);
}

} // namespace

icalcomponent *rebasedCalendar(icalcomponent *before, icalcomponent *after, icalcomponent *onto)
{
    icalcomponent *rebased = icalcomponent_new_clone(onto);
    const QList<icalcomponent *> beforeChildren = childrenOf(before);
    const QList<QByteArray> beforeKeys = keysOf(beforeChildren);
    const QList<icalcomponent *> afterChildren = childrenOf(after);
    const QList<QByteArray> afterKeys = keysOf(afterChildren);
    const QList<icalcomponent *> ontoChildren = childrenOf(rebased);
    const KeyPlaces beforePlaces(beforeKeys);
    const KeyPlaces afterPlaces(afterKeys);
    const KeyPlaces ontoPlaces(keysOf(ontoChildren));
    for (qsizetype at = 0; at < beforeKeys.size(); ++at) {
        const qsizetype namesake = ontoPlaces.placeOf(beforeKeys.at(at));
        if (afterPlaces.placeOf(beforeKeys.at(at)) < 0 && namesake >= 0)
            removeChild(rebased, ontoChildren.at(namesake));
    }
    for (qsizetype at = 0; at < afterKeys.size(); ++at) {
        const qsizetype old = beforePlaces.placeOf(afterKeys.at(at));
        if (old >= 0 &&
            icaltext::componentText(beforeChildren.at(old)) == icaltext::componentText(afterChildren.at(at)))
            continue;
        if (const qsizetype namesake = ontoPlaces.placeOf(afterKeys.at(at)); namesake >= 0)
            removeChild(rebased, ontoChildren.at(namesake));
        icalcomponent_add_component(rebased, icalcomponent_new_clone(afterChildren.at(at)));
    }
    return rebased;
}

std::optional<QByteArray> patchedText(const QByteArray &original, icalcomponent *before, icalcomponent *after)
{
    if (!before || !after || original.isEmpty())
        return std::nullopt;
    const QList<TextLine> lines = logicalLines(original);
    qsizetype at = 0;
    while (at < lines.size() && lines.at(at).name != "BEGIN")
        ++at;
    const qsizetype start = at;
    if (at == lines.size())
        return std::nullopt;
    std::optional<TextComponent> calendar = readComponent(original, lines, at, 0);
    if (!calendar)
        return std::nullopt;
    // The change was made on a copy, and libical writes some values of a copy otherwise than those of
    // the parse it copied (the escapes of an X- property's text): a copy of the parse is compared.
    const std::unique_ptr<icalcomponent, decltype(&icalcomponent_free)> copy(icalcomponent_new_clone(before),
                                                                             icalcomponent_free);
    if (!matchesParse(original, lines, *calendar, copy.get(), 0))
        return std::nullopt;
    Patcher patcher(original, lines);
    patcher.copyLines(0, start);
    patcher.patchComponent(*calendar, copy.get(), after);
    patcher.copyLines(at, lines.size());
    return patcher.result();
}

} // namespace platform::icalpatch
