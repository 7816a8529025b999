/*
 * Renames the elements and attributes of a parse by namespace before handing the events on to the
 * next receiver. startElement first pushes a scope holding the element's own namespace
 * declarations, so that those bindings already apply to the element's name and attributes. It then
 * rewrites each name through canonicalName, which finds the prefix's binding with namespaceOf and
 * maps that namespace to the configured prefix. endElement pops the scope, so the stack follows
 * the open elements. parseUntrustedByNamespace puts this translator in front of the caller's
 * receiver for a single parse.
 */
#include "google/XMLNamespaceNames.h"

#include <cstring>
#include <optional>

namespace xmldictionary {

namespace {

// The prefix a declaring attribute binds ("xmlns": the default namespace), or nothing.
std::optional<QByteArray> declaredPrefix(const char *attribute)
{
    // A bare "xmlns" binds the default namespace, returned as an empty prefix so that namespaceOf
    // finds it under the empty key.
    if (std::strcmp(attribute, "xmlns") == 0)
        return QByteArray();
    if (std::strncmp(attribute, "xmlns:", 6) == 0)
        return QByteArray(attribute + 6);
    return std::nullopt;
}

} // namespace

const QByteArray *XMLNamespaceNames::namespaceOf(const QByteArray &prefix) const
{
    // The innermost scope is searched first, so a nested declaration hides the same prefix
    // declared on an ancestor.
    for (auto scope = m_scopes.rbegin(); scope != m_scopes.rend(); ++scope) {
        for (const auto &[declared, name] : *scope) {
            if (declared == prefix)
                return &name;
        }
    }
    return nullptr;
}

std::string XMLNamespaceNames::canonicalName(const char *name, bool isElement) const
{
    const char *const colon = std::strchr(name, ':');
    // An attribute without a prefix is in no namespace; an element takes the default one.
    if (colon == nullptr && !isElement)
        return name;
    // An unprefixed element looks up the empty prefix, which is the default namespace.
    const QByteArray prefix = colon == nullptr ? QByteArray() : QByteArray(name, qsizetype(colon - name));
    const QByteArray *const space = namespaceOf(prefix);
    // A prefix bound nowhere, or an unprefixed element with no default namespace, leaves the name
    // as written.
    if (space == nullptr)
        return name;
    const char *const local = colon == nullptr ? name : colon + 1;
    const auto known = m_prefixes.constFind(*space);
    // A name of another namespace must not pass for one of ours under the same prefix.
    if (known == m_prefixes.constEnd())
        return space->isEmpty() ? std::string(name) : '{' + space->toStdString() + '}' + local;
    // For example, "a:entry" with a bound to the Atom namespace gives "entry", and "e:email" with
    // e bound to the 2005 g namespace gives "gd:email".
    return known->isEmpty() ? std::string(local) : known->toStdString() + ':' + local;
}

void XMLNamespaceNames::startElement(const char *name, const char *const *attributes)
{
    // The value goes through attributeText, so a namespace name written with "&" compares equal to
    // the table's key.
    std::vector<std::pair<QByteArray, QByteArray>> declarations;
    for (const char *const *pair = attributes; pair[0] != nullptr; pair += 2) {
        if (const std::optional<QByteArray> prefix = declaredPrefix(pair[0]))
            declarations.emplace_back(*prefix, attributeText(pair[1]).toUtf8());
    }
    m_scopes.push_back(std::move(declarations));
    // handed is filled only once texts is complete, because growing texts could move the strings
    // whose c_str pointers it keeps.
    std::vector<std::string> texts;
    for (const char *const *pair = attributes; pair[0] != nullptr; pair += 2) {
        if (declaredPrefix(pair[0]))
            continue;
        texts.push_back(canonicalName(pair[0], false));
        // A null value becomes an empty text, so the list keeps its name and value pairs aligned.
        texts.emplace_back(pair[1] != nullptr ? pair[1] : "");
    }
    std::vector<const char *> handed;
    handed.reserve(texts.size() + 1);
    for (const std::string &text : texts)
        handed.push_back(text.c_str());
    handed.push_back(nullptr);
    m_next.startElement(canonicalName(name, true).c_str(), handed.data());
}

void XMLNamespaceNames::endElement()
{
    // An unmatched end does not pop an empty stack, but the event is still passed on.
    if (!m_scopes.empty())
        m_scopes.pop_back();
    m_next.endElement();
}

XMLOutcome parseUntrustedByNamespace(const QByteArray &data, const NamespacePrefixes &prefixes, XMLEvents &events,
                                     QString &error)
{
    XMLNamespaceNames names(prefixes, events);
    return parseUntrusted(data, names, error);
}

const NamespacePrefixes &googleFeedPrefixes()
{
    // The Atom namespace maps to an empty prefix, so its names come through bare.
    static const NamespacePrefixes prefixes{{"http://www.w3.org/2005/Atom", ""},
                                            {"http://schemas.google.com/g/2005", "gd"},
                                            {"http://schemas.google.com/contact/2008", "gContact"},
                                            {"http://a9.com/-/spec/opensearch/1.1/", "openSearch"},
                                            {"http://schemas.google.com/gdata/batch", "batch"},
                                            {"http://www.w3.org/2007/app", "app"}};
    return prefixes;
}

} // namespace xmldictionary
