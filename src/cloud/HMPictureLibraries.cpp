#include "cloud/HMPictureLibraries.h"

#include "platform/foundation/SharedLibrary.h"

namespace {

struct Loaded
{
    HMPictureLibraries::Functions functions;
    QString problem; // empty when every function was found
};

// Each binding answers the name of the first function the library lacks, or null.
#define HM_BIND_PICTURE_FUNCTION(name)                                                                                 \
    if (!platform::bindSharedSymbol(library, #name, functions.name))                                                   \
        return #name;

const char *bindJpeg(void *library, HMPictureLibraries::Functions &functions)
{
    HM_JPEG_FUNCTIONS(HM_BIND_PICTURE_FUNCTION)
    return nullptr;
}

const char *bindPng(void *library, HMPictureLibraries::Functions &functions)
{
    HM_PNG_FUNCTIONS(HM_BIND_PICTURE_FUNCTION)
    return nullptr;
}

#undef HM_BIND_PICTURE_FUNCTION

// Opens the library of that soname and binds its functions; false, with the problem, when it cannot
// be opened or lacks one (the loader's reason is on the console).
bool bindLibrary(const char *soname, Loaded &loaded,
                 const char *(*bind)(void *library, HMPictureLibraries::Functions &functions))
{
    void *library = platform::openSharedLibrary(soname);
    if (library == nullptr) {
        loaded.problem = QStringLiteral("the picture library %1 cannot be loaded").arg(QLatin1String(soname));
        return false;
    }
    if (const char *missing = bind(library, loaded.functions)) {
        loaded.problem = QStringLiteral("the picture library %1 has no function %2")
                             .arg(QLatin1String(soname), QLatin1String(missing));
        return false;
    }
    return true;
}

Loaded loadBoth()
{
    Loaded loaded;
    if (!bindLibrary(HM_JPEG_SONAME, loaded, bindJpeg) || !bindLibrary(HM_PNG_SONAME, loaded, bindPng))
        loaded.functions = {};
    return loaded;
}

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
