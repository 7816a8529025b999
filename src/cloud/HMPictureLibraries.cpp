#include "cloud/HMPictureLibraries.h"

#include "platform/foundation/SharedLibrary.h"

namespace {

struct Loaded
{
    HMPictureLibraries::Functions functions;
    QString problem; // empty when every function was found
};

// Binds the functions the list names from the library of that soname; false, with the problem, when
// the library cannot be opened or lacks one (the loader's reason is on the console).
template <typename Bind>
bool bindLibrary(const char *soname, Loaded &loaded, const Bind &bind)
{
    void *library = platform::openSharedLibrary(soname);
    if (library == nullptr) {
        loaded.problem = QStringLiteral("the picture library %1 cannot be loaded").arg(QLatin1String(soname));
        return false;
    }
    if (const char *missing = bind(library)) {
        loaded.problem =
            QStringLiteral("the picture library %1 has no function %2").arg(QLatin1String(soname), QLatin1String(missing));
        return false;
    }
    return true;
}

// Each binding answers the name of the first function missing, or null.
#define HM_BIND_PICTURE_FUNCTION(name)                                                                                \
    if (!platform::bindSharedSymbol(library, #name, functions.name))                                                  \
        return #name;

Loaded loadBoth()
{
    Loaded loaded;
    HMPictureLibraries::Functions &functions = loaded.functions;
    const bool isWhole = bindLibrary(HM_JPEG_SONAME, loaded, [&functions](void *library) -> const char * {
        HM_JPEG_FUNCTIONS(HM_BIND_PICTURE_FUNCTION)
        return nullptr;
    }) && bindLibrary(HM_PNG_SONAME, loaded, [&functions](void *library) -> const char * {
        HM_PNG_FUNCTIONS(HM_BIND_PICTURE_FUNCTION)
        return nullptr;
    });
    if (!isWhole)
        loaded.functions = {};
    return loaded;
}

#undef HM_BIND_PICTURE_FUNCTION

} // namespace

const HMPictureLibraries::Functions *HMPictureLibraries::load(QString &problem)
{
    static const Loaded loaded = loadBoth();
    if (!loaded.problem.isEmpty()) {
        problem = loaded.problem;
        return nullptr;
    }
    return &loaded.functions;
}
