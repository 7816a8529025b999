/*
 * Loads the c-ares shared library at run time and binds the calls the record queries use into a
 * CaresLibrary table, once per process. loadCares opens the library, binds each symbol and
 * initialises it; a missing library or symbol, or a failed init, gives no table, so caresLibrary()
 * returns null and callers must check it.
 */
#include "platform/dnssd/CaresLibrary.h"

#include "platform/foundation/SharedLibrary.h"

#include <optional>

namespace platform::dnssd {

namespace {

std::optional<CaresLibrary> loadCares()
{
    void *library = openSharedLibrary(HM_CARES_SONAME);
    if (library == nullptr)
        return std::nullopt;
    decltype(&ares_library_init) libraryInit = nullptr;
    CaresLibrary calls;
    // The && chain stops at the first symbol that fails to bind; ares_library_init goes into a
    // local, as it is called once here and not kept.
    const bool isWhole = bindSharedSymbol(library, "ares_library_init", libraryInit) &&
                         bindSharedSymbol(library, "ares_init_options", calls.initOptions) &&
                         bindSharedSymbol(library, "ares_set_servers_ports_csv", calls.setServersPortsCsv) &&
                         bindSharedSymbol(library, "ares_query", calls.query) &&
                         bindSharedSymbol(library, "ares_process_fd", calls.processFd) &&
                         bindSharedSymbol(library, "ares_timeout", calls.timeout) &&
                         bindSharedSymbol(library, "ares_destroy", calls.destroy) &&
                         bindSharedSymbol(library, "ares_parse_srv_reply", calls.parseSrvReply) &&
                         bindSharedSymbol(library, "ares_free_data", calls.freeData);
    if (!isWhole || libraryInit(ARES_LIB_INIT_ALL) != ARES_SUCCESS)
        return std::nullopt;
    return calls;
}

} // namespace

const CaresLibrary *caresLibrary()
{
    // Initialised on the first call only; the language makes that first initialisation
    // thread-safe.
    static const std::optional<CaresLibrary> loaded = loadCares();
    return loaded ? &*loaded : nullptr;
}

} // namespace platform::dnssd
