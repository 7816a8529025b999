#include "push/XMPP/Utilities/LibIDN.h"

#include "platform/foundation/SharedLibrary.h"

#include <stringprep.h>

#include <array>
#include <cstring>
#include <optional>

namespace {

// The preparation call and its profiles, from the library opened on the first address prepared:
// only the push client's addresses need it, and a run of another road does not load it.
struct StringprepLibrary
{
    decltype(&stringprep) prepare = nullptr;
    const Stringprep_profile *nodeProfile = nullptr;
    const Stringprep_profile *nameProfile = nullptr;
    const Stringprep_profile *resourceProfile = nullptr;
};

std::optional<StringprepLibrary> loadStringprep()
{
    void *library = platform::openSharedLibrary(HM_IDN_SONAME);
    StringprepLibrary calls;
    if (library == nullptr || !platform::bindSharedSymbol(library, "stringprep", calls.prepare) ||
        !platform::bindSharedSymbol(library, "stringprep_xmpp_nodeprep", calls.nodeProfile) ||
        !platform::bindSharedSymbol(library, "stringprep_nameprep", calls.nameProfile) ||
        !platform::bindSharedSymbol(library, "stringprep_xmpp_resourceprep", calls.resourceProfile)) {
        return std::nullopt;
    }
    return calls;
}

// Null, having logged why, when the library cannot be loaded: then no text prepares.
const StringprepLibrary *stringprepLibrary()
{
    static const std::optional<StringprepLibrary> loaded = loadStringprep();
    return loaded ? &*loaded : nullptr;
}

enum class Profile { Node, Name, Resource };

QString prepare(const QString &text, Profile profileName)
{
    const StringprepLibrary *const library = stringprepLibrary();
    if (text.isNull() || library == nullptr)
        return QString();
    const Stringprep_profile *const profile = profileName == Profile::Node   ? library->nodeProfile
                                              : profileName == Profile::Name ? library->nameProfile
                                                                             : library->resourceProfile;
    const QByteArray utf8 = text.toUtf8();
    // A text that does not fit with its terminator gets no address: copying a cut-off prefix would
    // prepare some other text, and an unterminated buffer would be read past its end.
    if (utf8.size() >= LibIDN::kBufferBytes)
        return QString();
    std::array<char, LibIDN::kBufferBytes> buffer;
    std::memcpy(buffer.data(), utf8.constData(), size_t(utf8.size()) + 1);
    if (library->prepare(buffer.data(), buffer.size(), Stringprep_profile_flags(0), profile) != STRINGPREP_OK)
        return QString();
    const QString prepared = QString::fromUtf8(buffer.data());
    // An empty part stays present: "@domain" has an empty user, not none.
    return prepared.isNull() ? QString(QLatin1String("")) : prepared;
}

} // namespace

QString LibIDN::prepNode(const QString &node)
{
    return prepare(node, Profile::Node);
}

QString LibIDN::prepDomain(const QString &domain)
{
    return prepare(domain, Profile::Name);
}

QString LibIDN::prepResource(const QString &resource)
{
    return prepare(resource, Profile::Resource);
}
