/*
 * Wraps dlopen and dlsym so that a library that will not open, or a symbol it lacks, is logged on
 * the console with the loader's reason and answered as null.
 */
#include "platform/foundation/SharedLibrary.h"

#include "platform/foundation/ConsoleLog.h"

#include <QString>

#include <dlfcn.h>

namespace platform {

namespace {

QString loaderProblem()
{
    const char *problem = dlerror();
    return problem != nullptr ? QString::fromLocal8Bit(problem) : QStringLiteral("unknown reason");
}

} // namespace

void *openSharedLibrary(const char *soname)
{
    void *library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr)
        consoleLogError(QStringLiteral("Could not load %1: %2").arg(QLatin1StringView(soname), loaderProblem()));
    return library;
}

void *symbolOfSharedLibrary(void *library, const char *name)
{
    // Clears any earlier loader error first, so the reason logged below belongs to this lookup.
    dlerror();
    void *address = dlsym(library, name);
    if (address == nullptr)
        consoleLogError(QStringLiteral("Could not find %1: %2").arg(QLatin1StringView(name), loaderProblem()));
    return address;
}

} // namespace platform
