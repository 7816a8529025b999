#pragma once

#include <curl/curl.h>

#include <QString>

namespace platform {

// libcurl's functions as the HTTP client calls them. The library, and the two dozen libraries it
// brings (TLS, Kerberos, LDAP, SSH, ...), load only when a run first makes an HTTP exchange: a process
// that makes none (a run that ends before it reaches a server, --help) never maps them. The types come
// from libcurl's own header.
struct CurlLibrary
{
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
    decltype(&curl_share_init) shareInit = nullptr;
    decltype(&curl_share_setopt) shareSetopt = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_reset) easyReset = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_multi_init) multiInit = nullptr;
    decltype(&curl_multi_setopt) multiSetopt = nullptr;
    decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
    decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
    decltype(&curl_multi_socket_action) multiSocketAction = nullptr;
    decltype(&curl_multi_info_read) multiInfoRead = nullptr;
    decltype(&curl_multi_cleanup) multiCleanup = nullptr;
};

// The outcome of loading libcurl: its functions, or the reason it cannot be used (naming the library).
struct CurlLoad
{
    CurlLibrary functions;
    QString problem; // empty when every function was found
    bool isLoaded() const { return problem.isEmpty(); }
};

// Loads libcurl and sets it up on the first call (from any thread, once); every later call returns
// the same outcome. The library stays for the process.
const CurlLoad &loadCurlLibrary();

} // namespace platform
