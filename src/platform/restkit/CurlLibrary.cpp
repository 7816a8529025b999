#include "platform/restkit/CurlLibrary.h"

#include <dlfcn.h>

namespace platform {

namespace {

QString dynamicLoaderError()
{
    const char *error = ::dlerror();
    return error == nullptr ? QString() : QString::fromLocal8Bit(error);
}

// Finds the function of that name in the library; false (with the reason noted) when it lacks it.
template <typename Function>
bool resolve(void *library, const char *name, Function &function, QString &problem)
{
    ::dlerror();
    function = reinterpret_cast<Function>(::dlsym(library, name));
    if (function != nullptr)
        return true;
    problem = QStringLiteral("%1 lacks %2 (%3)")
                  .arg(QLatin1StringView(kCurlLibraryName), QLatin1StringView(name), dynamicLoaderError());
    return false;
}

bool resolveAll(void *library, CurlLibrary &curl, QString &problem)
{
    return resolve(library, "curl_global_init", curl.globalInit, problem) &&
           resolve(library, "curl_slist_append", curl.slistAppend, problem) &&
           resolve(library, "curl_slist_free_all", curl.slistFreeAll, problem) &&
           resolve(library, "curl_share_init", curl.shareInit, problem) &&
           resolve(library, "curl_share_setopt", curl.shareSetopt, problem) &&
           resolve(library, "curl_easy_init", curl.easyInit, problem) &&
           resolve(library, "curl_easy_setopt", curl.easySetopt, problem) &&
           resolve(library, "curl_easy_reset", curl.easyReset, problem) &&
           resolve(library, "curl_easy_cleanup", curl.easyCleanup, problem) &&
           resolve(library, "curl_multi_init", curl.multiInit, problem) &&
           resolve(library, "curl_multi_setopt", curl.multiSetopt, problem) &&
           resolve(library, "curl_multi_add_handle", curl.multiAddHandle, problem) &&
           resolve(library, "curl_multi_remove_handle", curl.multiRemoveHandle, problem) &&
           resolve(library, "curl_multi_socket_action", curl.multiSocketAction, problem) &&
           resolve(library, "curl_multi_info_read", curl.multiInfoRead, problem) &&
           resolve(library, "curl_multi_cleanup", curl.multiCleanup, problem);
}

CurlLoad load()
{
    CurlLoad outcome;
    // Bound as a linked library is: libcurl (linked to bind every reference at load) fails here if one
    // of its references is missing; the libraries it brings bind theirs as their own links say. Binding
    // all of theirs at once cost about 4 million instructions a run, for functions a run never calls.
    void *const library = ::dlopen(kCurlLibraryName, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        outcome.problem = QStringLiteral("%1 could not be loaded (%2)")
                              .arg(QLatin1StringView(kCurlLibraryName), dynamicLoaderError());
        return outcome;
    }
    // The library stays loaded for the process, as it would linked: transfers may run while it exits.
    if (resolveAll(library, outcome.functions, outcome.problem))
        outcome.functions.globalInit(CURL_GLOBAL_DEFAULT);
    return outcome;
}

} // namespace

const CurlLoad &loadCurlLibrary()
{
    static const CurlLoad outcome = load();
    return outcome;
}

} // namespace platform
