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

// Says on the console (and to the caller, when it asks) why the loader failed.
void reportProblem(const QString &what, const char *name, QString *problem)
{
    const QString text = what.arg(QLatin1StringView(name), loaderProblem());
    consoleLogError(text);
    if (problem != nullptr)
        *problem = text;
}

} // namespace

void *openSharedLibrary(const char *soname, SharedLibraryBinding binding, QString *problem)
{
    void *library = dlopen(soname, (binding == SharedLibraryBinding::AllAtOnce ? RTLD_NOW : RTLD_LAZY) | RTLD_LOCAL);
    if (library == nullptr)
        reportProblem(QStringLiteral("Could not load %1: %2"), soname, problem);
    return library;
}

void *symbolOfSharedLibrary(void *library, const char *name, QString *problem)
{
    dlerror();
    void *address = dlsym(library, name);
    if (address == nullptr)
        reportProblem(QStringLiteral("Could not find %1: %2"), name, problem);
    return address;
}

} // namespace platform
