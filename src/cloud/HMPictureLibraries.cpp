#include "cloud/HMPictureLibraries.h"

#include <dlfcn.h>

namespace {

// The names the libraries' packages install them under, of the versions whose headers we build with.
#define HM_TEXT_OF(value) #value
#define HM_TEXT(value) HM_TEXT_OF(value)
constexpr char kJpegLibrary[] = "libjpeg.so." HM_TEXT(JPEG_LIB_VERSION);
constexpr char kPngLibrary[] = "libpng" HM_TEXT(PNG_LIBPNG_VER_DLLNUM) ".so." HM_TEXT(PNG_LIBPNG_VER_SONUM);
#undef HM_TEXT
#undef HM_TEXT_OF

struct Loaded
{
    HMPictureLibraries::Functions functions;
    QString problem; // empty when every function was found
};

QString dlProblem()
{
    const char *text = dlerror();
    return text != nullptr ? QString::fromLocal8Bit(text) : QStringLiteral("unknown reason");
}

// Opens one library, or says why not. The handle is kept open for the process's life.
void *openLibrary(const char *name, QString &problem)
{
    void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr)
        problem = QStringLiteral("the picture library %1 cannot be loaded (%2)").arg(QLatin1String(name), dlProblem());
    return handle;
}

template<typename Function>
void findFunction(void *handle, const char *library, const char *name, Function &function, QString &problem)
{
    if (!problem.isEmpty())
        return;
    function = reinterpret_cast<Function>(dlsym(handle, name));
    if (function == nullptr)
        problem = QStringLiteral("the picture library %1 has no function %2").arg(QLatin1String(library),
                                                                                   QLatin1String(name));
}

Loaded loadBoth()
{
    Loaded loaded;
    HMPictureLibraries::Functions &functions = loaded.functions;
#define HM_FIND_JPEG(name) findFunction(jpeg, kJpegLibrary, #name, functions.name, loaded.problem);
#define HM_FIND_PNG(name) findFunction(png, kPngLibrary, #name, functions.name, loaded.problem);
    void *jpeg = openLibrary(kJpegLibrary, loaded.problem);
    if (jpeg == nullptr)
        return loaded;
    HM_JPEG_FUNCTIONS(HM_FIND_JPEG)
    void *png = loaded.problem.isEmpty() ? openLibrary(kPngLibrary, loaded.problem) : nullptr;
    if (png == nullptr)
        return loaded;
    HM_PNG_FUNCTIONS(HM_FIND_PNG)
#undef HM_FIND_PNG
#undef HM_FIND_JPEG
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
