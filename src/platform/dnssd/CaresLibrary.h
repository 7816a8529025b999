#pragma once

#include <ares.h>

namespace platform::dnssd {

// The c-ares calls the record queries make. The library is opened, and initialised, on the first
// query of the process: only the push client's server lookups use it, and a run of another road
// does not load it.
struct CaresLibrary
{
    decltype(&ares_init_options) initOptions = nullptr;
    decltype(&ares_set_servers_ports_csv) setServersPortsCsv = nullptr;
    decltype(&ares_query) query = nullptr;
    decltype(&ares_process_fd) processFd = nullptr;
    decltype(&ares_timeout) timeout = nullptr;
    decltype(&ares_destroy) destroy = nullptr;
    decltype(&ares_parse_srv_reply) parseSrvReply = nullptr;
    decltype(&ares_free_data) freeData = nullptr;
};

// The library's calls, loaded and initialised once per process; null, having logged why, when the
// library or one of the calls cannot be loaded. Thread-safe.
const CaresLibrary *caresLibrary();

} // namespace platform::dnssd
