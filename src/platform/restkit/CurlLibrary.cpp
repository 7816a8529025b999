#include "platform/restkit/CurlLibrary.h"

#include "platform/foundation/SharedLibrary.h"

namespace platform {

namespace {

bool bindAll(void *library, CurlLibrary &curl, QString &problem)
{
    return bindSharedSymbol(library, "curl_global_init", curl.globalInit, &problem) &&
           bindSharedSymbol(library, "curl_slist_append", curl.slistAppend, &problem) &&
           bindSharedSymbol(library, "curl_slist_free_all", curl.slistFreeAll, &problem) &&
           bindSharedSymbol(library, "curl_share_init", curl.shareInit, &problem) &&
           bindSharedSymbol(library, "curl_share_setopt", curl.shareSetopt, &problem) &&
           bindSharedSymbol(library, "curl_easy_init", curl.easyInit, &problem) &&
           bindSharedSymbol(library, "curl_easy_setopt", curl.easySetopt, &problem) &&
           bindSharedSymbol(library, "curl_easy_reset", curl.easyReset, &problem) &&
           bindSharedSymbol(library, "curl_easy_cleanup", curl.easyCleanup, &problem) &&
           bindSharedSymbol(library, "curl_multi_init", curl.multiInit, &problem) &&
           bindSharedSymbol(library, "curl_multi_setopt", curl.multiSetopt, &problem) &&
           bindSharedSymbol(library, "curl_multi_add_handle", curl.multiAddHandle, &problem) &&
           bindSharedSymbol(library, "curl_multi_remove_handle", curl.multiRemoveHandle, &problem) &&
           bindSharedSymbol(library, "curl_multi_socket_action", curl.multiSocketAction, &problem) &&
           bindSharedSymbol(library, "curl_multi_info_read", curl.multiInfoRead, &problem) &&
           bindSharedSymbol(library, "curl_multi_cleanup", curl.multiCleanup, &problem);
}

CurlLoad load()
{
    CurlLoad outcome;
    // Bound as when the program linked it: libcurl (linked to bind all at once) fails here when one of
    // its references is missing, and the libraries it brings bind as their own links say. Binding
    // every function of theirs at once cost about 4 million instructions a run, for calls none makes.
    void *const library = openSharedLibrary(HM_CURL_SONAME, SharedLibraryBinding::AsLinked, &outcome.problem);
    if (library != nullptr && bindAll(library, outcome.functions, outcome.problem))
        outcome.functions.globalInit(CURL_GLOBAL_DEFAULT);
    if (!outcome.isLoaded())
        outcome.problem = QStringLiteral("The HTTP library %1 cannot be used. %2")
                              .arg(QLatin1StringView(HM_CURL_SONAME), outcome.problem);
    return outcome;
}

} // namespace

const CurlLoad &loadCurlLibrary()
{
    static const CurlLoad outcome = load();
    return outcome;
}

} // namespace platform
