#pragma once

#include "google/XMLDictionaryParser.h"

#include <QByteArray>
#include <QHash>

#include <string>
#include <utility>
#include <vector>

namespace xmldictionary {

// Passes the events of a parse on with names read by namespace: a feed written with other prefixes
// (or with a default namespace where another document writes a prefix) is the same feed to the reader
// behind. Names in namespaces it does not know are handed on as "{namespace}local name", so that they
// never pass for ours; names whose prefix is bound nowhere (and names of no namespace) as written;
// namespace declarations are not handed on as attributes. One parse per object; it runs
// on the parsing thread.
class XMLNamespaceNames final : public XMLEvents
{
public:
    XMLNamespaceNames(const NamespacePrefixes &prefixes, XMLEvents &next) : m_prefixes(prefixes), m_next(next) {}

    void startElement(const char *name, const char *const *attributes) override;
    void endElement() override;
    void characters(const char *bytes, int length) override { m_next.characters(bytes, length); }
    void comment(const char *text) override { m_next.comment(text); }

private:
    // The namespace bound to the prefix (empty: the default namespace) in the open elements; null when
    // none is.
    const QByteArray *namespaceOf(const QByteArray &prefix) const;
    // The name as the reader behind expects it; element names without a prefix take the default namespace.
    std::string canonicalName(const char *name, bool isElement) const;

    const NamespacePrefixes &m_prefixes;
    XMLEvents &m_next;
    // The declarations of each open element, innermost last: prefix and namespace name.
    std::vector<std::vector<std::pair<QByteArray, QByteArray>>> m_scopes;
};

// parseUntrusted with names read by namespace.
XMLOutcome parseUntrustedByNamespace(const QByteArray &data, const NamespacePrefixes &prefixes, XMLEvents &events,
                                     QString &error);

// The namespaces of Google's Atom feeds under the prefixes Google writes: Atom bare, "gd",
// "gContact", "openSearch", "batch" and "app".
const NamespacePrefixes &googleFeedPrefixes();

} // namespace xmldictionary
