/*
 * Turns an XML document into a tree of QVariantMaps, and writes such a tree back as XML text.
 * UntrustedParse drives libxml2's first SAX interface over the whole buffer. It refuses document
 * type and entity declarations and nesting past kMaxDepth, and passes element, text and comment
 * events to an XMLEvents receiver. XMLDictionaryBuilder is that receiver: it keeps a stack of open
 * nodes, hangs each new element under its parent, and holds character data until the next element
 * boundary. At each end tag it may collapse or drop a leaf, by the parser's options.
 * XMLDictionaryParser checks sizes first and keeps the reason of a failure in m_lastError.
 */
#include "google/XMLDictionaryParser.h"

#include "google/XMLNamespaceNames.h"
#include "platform/foundation/XmlChunk.h"

#include <QFile>
#include <QFileInfo>

#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace {

// Reserved keys all start with '_', which is how hasChildNodes tells them apart from element
// names.
const QString kNameKey = QStringLiteral("__name");
const QString kTextKey = QStringLiteral("__text");
const QString kCommentsKey = QStringLiteral("__comments");
const QString kAttributesKey = QStringLiteral("__attributes");

struct XNode;

// A value while the tree is built: a text, a node, a list of values, or the "__attributes" map.
struct XValue
{
    // Kind says which one member carries the value; the other members stay empty.
    enum class Kind { Text, Node, List, Map };
    Kind kind = Kind::Text;
    QString text;
    std::shared_ptr<XNode> node;
    std::vector<XValue> list;
    QVariantMap map;

    // The braces follow member order (kind, text, node, list, map), as every aggregate built below
    // does.
    static XValue ofText(QString text) { return XValue{Kind::Text, std::move(text), {}, {}, {}}; }
    static XValue ofNode(std::shared_ptr<XNode> node) { return XValue{Kind::Node, {}, std::move(node), {}, {}}; }
    QVariant toVariant() const;
};

// A node keeps its entries in the order they came; a feed's entry has a score of keys, so a linear
// search is the quickest.
struct XNode
{
    // Entries keep document order while the tree is built; toMap loses it, since QVariantMap sorts
    // its keys.
    std::vector<std::pair<QString, XValue>> entries;

    XValue *find(const QString &key)
    {
        for (auto &entry : entries) {
            if (entry.first == key)
                return &entry.second;
        }
        return nullptr;
    }
    // A key already present is replaced in place and keeps its position, so a node never holds a
    // key twice.
    void set(const QString &key, XValue value)
    {
        if (XValue *found = find(key))
            *found = std::move(value);
        else
            entries.emplace_back(key, std::move(value));
    }
    void remove(const QString &key)
    {
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            if (it->first == key) {
                entries.erase(it);
                return;
            }
        }
    }
    bool hasAttributes() const;
    bool hasChildNodes() const;
    bool hasComments() const { return std::any_of(entries.begin(), entries.end(), [](const auto &entry) { return entry.first == kCommentsKey; }); }
    // The inner text ("__text", a list joined with line feeds); a null text when there is none.
    QString innerText() const;
    QVariantMap toMap() const;
};

bool isReservedKey(const QString &key)
{
    return key == kNameKey || key == kTextKey || key == kCommentsKey;
}

// An "__attributes" entry decides alone, by whether its map is empty. Otherwise any '_'-prefixed
// key other than the three reserved ones counts, such as "_id" from attributes mode 0.
bool XNode::hasAttributes() const
{
    for (const auto &[key, value] : entries) {
        if (key == kAttributesKey)
            return !value.map.isEmpty();
    }
    return std::any_of(entries.begin(), entries.end(), [](const auto &entry) {
        return entry.first.startsWith(QLatin1Char('_')) && !isReservedKey(entry.first);
    });
}

// Any key without a leading '_' counts, which includes attributes stored under their bare names in
// attributes mode 2.
bool XNode::hasChildNodes() const
{
    return std::any_of(entries.begin(), entries.end(), [](const auto &entry) {
        return !entry.first.startsWith(QLatin1Char('_'));
    });
}

// Runs split by child elements are kept apart: "a<b/>c" holds ["a", "c"] and gives "a\nc". A node
// with no "__text" entry gives a null string, which simplify tells apart from an empty one.
QString XNode::innerText() const
{
    for (const auto &[key, value] : entries) {
        if (key != kTextKey)
            continue;
        if (value.kind == XValue::Kind::Text)
            return value.text;
        QStringList texts;
        for (const XValue &piece : value.list)
            texts << piece.text;
        return texts.join(QLatin1Char('\n'));
    }
    return {};
}

QVariant XValue::toVariant() const
{
    switch (kind) {
    case Kind::Text:
        return text;
    case Kind::Node:
        return node->toMap();
    case Kind::Map:
        return map;
    case Kind::List: {
        QVariantList values;
        values.reserve(qsizetype(list.size()));
        for (const XValue &value : list)
            values << value.toVariant();
        return values;
    }
    }
    // Reached only if kind holds none of the four values.
    return {};
}

QVariantMap XNode::toMap() const
{
    QVariantMap map;
    for (const auto &[key, value] : entries)
        map.insert(key, value.toVariant());
    return map;
}

} // namespace

namespace {

// libxml2's first SAX interface driven over a buffer, with the refusals of an untrusted document.
class UntrustedParse final
{
public:
    // The receiver is held by reference and must outlive the parse.
    explicit UntrustedParse(xmldictionary::XMLEvents &events) : m_events(events) {}

    xmldictionary::XMLOutcome run(const QByteArray &data, QString &error);

private:
    // The context is created with no user data, so libxml2 hands its own parser context to each
    // callback, and _private leads back to this object.
    static UntrustedParse &of(void *context)
    {
        return *static_cast<UntrustedParse *>(static_cast<xmlParserCtxtPtr>(context)->_private);
    }
    static void onStart(void *context, const xmlChar *name, const xmlChar **attributes)
    {
        of(context).startElement(name, attributes);
    }
    // Nothing is reported after a refusal, and the depth guard keeps end events from outnumbering
    // start events, so the builder's stack stays balanced.
    static void onEnd(void *context, const xmlChar *)
    {
        UntrustedParse &parse = of(context);
        if (!parse.m_refused && parse.m_depth > 0) {
            --parse.m_depth;
            parse.m_events.endElement();
        }
    }
    // One text run may arrive in several pieces; the builder joins them.
    static void onCharacters(void *context, const xmlChar *bytes, int length)
    {
        if (!of(context).m_refused)
            of(context).m_events.characters(reinterpret_cast<const char *>(bytes), length);
    }
    static void onComment(void *context, const xmlChar *text)
    {
        if (!of(context).m_refused)
            of(context).m_events.comment(reinterpret_cast<const char *>(text));
    }
    // Any DOCTYPE triggers these callbacks, and the parse stops at once.
    static void onDeclaration(void *context, const xmlChar *, const xmlChar *, const xmlChar *)
    {
        of(context).refuse(QStringLiteral("a document type declaration is not accepted"));
    }
    static void onEntity(void *context, const xmlChar *, int, const xmlChar *, const xmlChar *, xmlChar *)
    {
        of(context).refuse(QStringLiteral("an entity declaration is not accepted"));
    }
    // Processing instructions are dropped without an event.
    static void onInstruction(void *, const xmlChar *, const xmlChar *) {}
    // libxml2 keeps the error in its context; nothing is printed.
    static void quiet(void *, const char *, ...) {}

    void startElement(const xmlChar *name, const xmlChar **attributes);
    void refuse(const QString &reason);

    xmldictionary::XMLEvents &m_events;
    xmlParserCtxtPtr m_context = nullptr;
    int m_depth = 0;
    bool m_refused = false;
    QString m_refusal;
};

xmldictionary::XMLOutcome UntrustedParse::run(const QByteArray &data, QString &error)
{
    // libxml2's global set-up runs once per process, even when parses start on several threads.
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
    // Value-initialised, so every callback not set below stays null.
    xmlSAXHandler handler{};
    handler.initialized = 1; // the first interface: qualified names as written, namespaces not processed
    handler.startElement = onStart;
    handler.endElement = onEnd;
    handler.characters = onCharacters;
    // Ignorable white space and CDATA land in the same text buffer as plain characters.
    handler.ignorableWhitespace = onCharacters;
    handler.cdataBlock = onCharacters;
    handler.comment = onComment;
    handler.internalSubset = onDeclaration;
    handler.externalSubset = onDeclaration;
    handler.entityDecl = onEntity;
    handler.processingInstruction = onInstruction;
    handler.warning = quiet;
    handler.error = quiet;
    handler.fatalError = quiet;
    m_context = xmlCreatePushParserCtxt(&handler, nullptr, nullptr, 0, nullptr);
    if (m_context == nullptr) {
        error = QStringLiteral("out of memory");
        return xmldictionary::XMLOutcome::Broken;
    }
    // Must be set before any chunk is parsed, since every callback reads it through of().
    m_context->_private = this;
    // No external resource is fetched over the network.
    xmlCtxtUseOptions(m_context, XML_PARSE_NONET);
    const int status = platform::parseXmlChunk(m_context, data.constData(), int(data.size()), true);
    // When the parse failed, libxml2's own message is used if it has one.
    const xmlError *const failure = xmlCtxtGetLastError(m_context);
    if (status != 0 && failure != nullptr && failure->message != nullptr)
        error = QString::fromUtf8(failure->message).trimmed();
    else if (status != 0)
        error = QStringLiteral("the document is not well-formed");
    xmlFreeParserCtxt(m_context);
    m_context = nullptr;
    // A refusal's reason replaces whatever text the stopped parse left in error.
    if (m_refused) {
        error = m_refusal;
        return xmldictionary::XMLOutcome::Refused;
    }
    return status == 0 ? xmldictionary::XMLOutcome::Read : xmldictionary::XMLOutcome::Broken;
}

void UntrustedParse::startElement(const xmlChar *name, const xmlChar **attributes)
{
    if (m_refused)
        return;
    // Checked before counting, so the element one level below kMaxDepth is refused, and onEnd then
    // skips every later end tag.
    if (m_depth >= XMLDictionaryParser::kMaxDepth) {
        refuse(QStringLiteral("the document nests deeper than %1 elements").arg(XMLDictionaryParser::kMaxDepth));
        return;
    }
    ++m_depth;
    // An element without attributes gets an empty null-terminated list, so the builder can always
    // read attributes[0].
    static const char *const none[] = {nullptr};
    m_events.startElement(reinterpret_cast<const char *>(name),
                          attributes != nullptr ? reinterpret_cast<const char *const *>(attributes) : none);
}

void UntrustedParse::refuse(const QString &reason)
{
    // The first reason is kept; a later refusal only stops the parser again.
    if (!m_refused) {
        m_refused = true;
        m_refusal = reason;
    }
    xmlStopParser(m_context);
}

} // namespace

// The events of a parse turned into the tree, as the class comment describes.
class XMLDictionaryBuilder final : public xmldictionary::XMLEvents
{
public:
    // Holds the options by reference: the parser must outlive the builder, as it does in
    // dictionaryWithData.
    explicit XMLDictionaryBuilder(const XMLDictionaryParser &options) : m_options(options) {}

    // Parses the whole buffer; the root, or nothing with the reason in error.
    std::optional<QVariantMap> parse(const QByteArray &data, QString &error);

    void startElement(const char *name, const char *const *attributes) override;
    void endElement() override;
    void characters(const char *bytes, int length) override { m_text.append(bytes, length); }
    void comment(const char *text) override;

private:
    struct Frame
    {
        std::shared_ptr<XNode> node;
        QString name;
    };

    void addAttributes(XNode &node, const char *const *attributes) const;
    void attach(const std::shared_ptr<XNode> &node, const QString &name);
    void simplify(const Frame &frame);
    void finishText();

    const XMLDictionaryParser &m_options;
    std::shared_ptr<XNode> m_root;
    std::vector<Frame> m_stack;
    QByteArray m_text;
};

// Refused, or no root ever opened, gives nothing. A broken parse that had opened a root returns
// the tree built so far, with the reason in error.
std::optional<QVariantMap> XMLDictionaryBuilder::parse(const QByteArray &data, QString &error)
{
    const xmldictionary::XMLOutcome outcome =
        m_options.m_namespacePrefixes != nullptr
            ? xmldictionary::parseUntrustedByNamespace(data, *m_options.m_namespacePrefixes, *this, error)
            : xmldictionary::parseUntrusted(data, *this, error);
    if (outcome == xmldictionary::XMLOutcome::Refused)
        return std::nullopt;
    if (!m_root)
        return std::nullopt;
    return m_root->toMap();
}

void XMLDictionaryBuilder::startElement(const char *rawName, const char *const *attributes)
{
    // Text pending for the parent is stored before the child starts, so text before and after a
    // child stays in separate runs.
    finishText();
    const QString name = QString::fromUtf8(rawName);
    auto node = std::make_shared<XNode>();
    // Node name mode 1 names every node, mode 0 only the root, any other value none.
    if (m_options.m_nodeNameMode == 1 || (m_options.m_nodeNameMode == 0 && !m_root))
        node->set(kNameKey, XValue::ofText(name));
    if (attributes[0] != nullptr)
        addAttributes(*node, attributes);
    if (m_root) {
        attach(node, name);
        return;
    }
    // The wrapper is stacked below the root frame with an empty name. The root's end tag then has
    // a parent where it can be collapsed, and the wrapper, having no end tag, is never simplified.
    if (m_options.m_wrapRootNode) {
        m_root = std::make_shared<XNode>();
        m_root->set(name, XValue::ofNode(node));
        m_stack.push_back({m_root, QString()});
    } else {
        m_root = node;
    }
    m_stack.push_back({node, name});
}

// Mode 2 stores attributes under bare names beside the children, mode 0 under '_'-prefixed names,
// and any other mode in one "__attributes" map.
void XMLDictionaryBuilder::addAttributes(XNode &node, const char *const *attributes) const
{
    QVariantMap all;
    for (const char *const *pair = attributes; pair[0] != nullptr; pair += 2) {
        const QString key = QString::fromUtf8(pair[0]);
        const QString value = xmldictionary::attributeText(pair[1]);
        if (m_options.m_attributesMode == 2)
            node.set(key, XValue::ofText(value));
        else if (m_options.m_attributesMode == 0)
            node.set(QLatin1Char('_') + key, XValue::ofText(value));
        else
            all.insert(key, value);
    }
    if (m_options.m_attributesMode == 1)
        node.set(kAttributesKey, XValue{XValue::Kind::Map, {}, {}, {}, all});
}

// A repeated name turns the value into a list, so "<e/><e/>" gives "e": [node, node]. With
// alwaysUseArrays even one child is a one-item list.
void XMLDictionaryBuilder::attach(const std::shared_ptr<XNode> &node, const QString &name)
{
    XNode &parent = *m_stack.back().node;
    if (XValue *existing = parent.find(name)) {
        if (existing->kind != XValue::Kind::List) {
            XValue list{XValue::Kind::List, {}, {}, {}, {}};
            list.list.push_back(std::move(*existing));
            *existing = std::move(list);
        }
        existing->list.push_back(XValue::ofNode(node));
    } else if (m_options.m_alwaysUseArrays) {
        XValue list{XValue::Kind::List, {}, {}, {}, {}};
        list.list.push_back(XValue::ofNode(node));
        parent.set(name, std::move(list));
    } else {
        parent.set(name, XValue::ofNode(node));
    }
    // The new node is stacked so that its text, comments and children go into it.
    m_stack.push_back({node, name});
}

void XMLDictionaryBuilder::endElement()
{
    // An end with no open frame is ignored.
    if (m_stack.empty())
        return;
    finishText();
    // Copied before the pop, since the frame is used after the stack shrinks.
    const Frame frame = m_stack.back();
    m_stack.pop_back();
    // Only leaves with no attributes and no comments are simplified; text does not stop it.
    if (!frame.node->hasAttributes() && !frame.node->hasChildNodes() && !frame.node->hasComments())
        simplify(frame);
}

// An element with only text becomes that text in its parent; an empty one goes (by the options).
void XMLDictionaryBuilder::simplify(const Frame &frame)
{
    // The root without a wrapper has no parent left, and the wrapper frame has an empty name.
    if (m_stack.empty() || frame.name.isEmpty())
        return;
    XValue *entry = m_stack.back().node->find(frame.name);
    if (entry == nullptr)
        return;
    // In a list, this element is the last item, since attach appended it. The node check makes
    // sure the slot still holds this frame's node.
    XValue *slot = entry->kind == XValue::Kind::List ? (entry->list.empty() ? nullptr : &entry->list.back()) : entry;
    if (slot == nullptr || slot->node != frame.node)
        return;
    const QString text = frame.node->innerText();
    // "<title>Hi</title>" with collapsing becomes "title": "Hi". An empty element goes when
    // stripping. Without collapsing it gets an empty "__text", and with collapsing but no
    // stripping it stays a map.
    if (!text.isNull() && m_options.m_collapseTextNodes) {
        *slot = XValue::ofText(text);
    } else if (text.isNull() && m_options.m_stripEmptyNodes) {
        if (entry->kind == XValue::Kind::List)
            entry->list.pop_back();
        else
            m_stack.back().node->remove(frame.name);
    } else if (text.isNull() && !m_options.m_collapseTextNodes) {
        // An empty string that is not null, so innerText later reports it as text.
        frame.node->set(kTextKey, XValue::ofText(QString(QLatin1String(""))));
    }
}

void XMLDictionaryBuilder::comment(const char *text)
{
    // Comments are kept only when asked for, and those outside every element are dropped.
    if (!m_options.m_preserveComments || m_stack.empty())
        return;
    XNode &node = *m_stack.back().node;
    XValue *comments = node.find(kCommentsKey);
    if (comments == nullptr) {
        node.set(kCommentsKey, XValue{XValue::Kind::List, {}, {}, {}, {}});
        comments = node.find(kCommentsKey);
    }
    comments->list.push_back(XValue::ofText(QString::fromUtf8(text)));
}

// Bytes are decoded only here, so a UTF-8 character split across two character callbacks comes out
// whole.
void XMLDictionaryBuilder::finishText()
{
    if (m_text.isEmpty())
        return;
    QString text = QString::fromUtf8(m_text);
    m_text.clear();
    if (m_options.m_trimWhiteSpace)
        text = text.trimmed();
    // With trimming, white space between elements leaves nothing; text after an unwrapped root
    // closes has no node to go to.
    if (text.isEmpty() || m_stack.empty())
        return;
    XNode &node = *m_stack.back().node;
    XValue *existing = node.find(kTextKey);
    if (existing == nullptr) {
        node.set(kTextKey, XValue::ofText(text));
        return;
    }
    // A second run turns "__text" into a list, which innerText joins with line feeds.
    if (existing->kind != XValue::Kind::List) {
        XValue list{XValue::Kind::List, {}, {}, {}, {}};
        list.list.push_back(std::move(*existing));
        *existing = std::move(list);
    }
    existing->list.push_back(XValue::ofText(text));
}

// ---- The parser ---------------------------------------------------------------------------------

const XMLDictionaryParser &XMLDictionaryParser::sharedInstance()
{
    // Built once on first use with the default options.
    static const XMLDictionaryParser shared;
    return shared;
}

std::optional<QVariantMap> XMLDictionaryParser::dictionaryWithData(const QByteArray &data)
{
    // Cleared first, so the error speaks only of this call.
    m_lastError.clear();
    if (data.isEmpty()) {
        m_lastError = QStringLiteral("the document is empty");
        return std::nullopt;
    }
    // The size is checked before any parsing starts.
    if (data.size() > m_maxInputBytes) {
        m_lastError = QStringLiteral("the document is larger than %1 bytes").arg(m_maxInputBytes);
        return std::nullopt;
    }
    XMLDictionaryBuilder builder(*this);
    return builder.parse(data, m_lastError);
}

std::optional<QVariantMap> XMLDictionaryParser::dictionaryWithString(const QString &text)
{
    return dictionaryWithData(text.toUtf8());
}

std::optional<QVariantMap> XMLDictionaryParser::dictionaryWithFile(const QString &path)
{
    m_lastError.clear();
    QFile file(path);
    // Directories and other paths that are not regular files are refused before any read.
    if (!QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly)) {
        m_lastError = QStringLiteral("%1 is no readable regular file").arg(path);
        return std::nullopt;
    }
    // One byte past the cap tells an oversized file; the buffer is no larger than the file.
    const QByteArray data = file.read(std::min(file.size(), qint64(m_maxInputBytes) + 1));
    return dictionaryWithData(data);
}

xmldictionary::XMLOutcome xmldictionary::parseUntrusted(const QByteArray &data, XMLEvents &events, QString &error)
{
    // Each call builds its own parse, so no parse state is shared between documents.
    UntrustedParse parse(events);
    return parse.run(data, error);
}

QString xmldictionary::attributeText(const char *value)
{
    // A missing value gives an empty string that is not null.
    if (value == nullptr)
        return QString(QLatin1String(""));
    QString text = QString::fromUtf8(value);
    // Most values hold no reference: they are passed over without a search of the decoded text.
    if (std::strstr(value, "&#38;") != nullptr)
        text.replace(QLatin1String("&#38;"), QLatin1String("&"));
    return text;
}

// A list writes each item as an element of the same name, so ["a", "b"] named "x" gives
// "<x>a</x>\n<x>b</x>". A map writes its encoded attributes and its inner XML, or a self-closing
// tag when that is empty. Anything else becomes encoded text; the node name itself is written as
// given.
QString XMLDictionaryParser::XMLStringForNode(const QVariant &node, const QString &nodeName)
{
    using namespace xmldictionary;
    if (node.typeId() == QMetaType::QVariantList) {
        QStringList nodes;
        for (const QVariant &value : node.toList())
            nodes << XMLStringForNode(value, nodeName);
        return nodes.join(QLatin1Char('\n'));
    }
    if (node.typeId() == QMetaType::QVariantMap) {
        const QVariantMap map = node.toMap();
        QString attributeText;
        if (const std::optional<QVariantMap> found = attributes(map)) {
            for (auto it = found->cbegin(); it != found->cend(); ++it)
                attributeText += QStringLiteral(" %1=\"%2\"").arg(XMLEncodedString(it.key()),
                                                                  XMLEncodedString(it.value().toString()));
        }
        const QString inner = innerXML(map);
        if (!inner.isEmpty())
            return QStringLiteral("<%1%2>%3</%1>").arg(nodeName, attributeText, inner);
        return QStringLiteral("<%1%2/>").arg(nodeName, attributeText);
    }
    return QStringLiteral("<%1>%2</%1>").arg(nodeName, XMLEncodedString(node.toString()));
}
