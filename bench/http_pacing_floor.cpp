// The least processor time a run of HTTPS writes can cost through libcurl on this machine: one easy
// handle, one kept connection, the request's headers and body made once, replies thrown away, and
// nothing else in the process. It sends the body as many times as asked, waiting the given pause
// between an answer and the next request (the Google contact writes go out one every 10 ms), and
// prints the process's user and system time. bench/google_road_bench.py --http-floor runs it against
// the Google peer beside the two roads.
//
// Usage: http_pacing_floor --url URL --ca FILE --token TOKEN --body FILE --count N [--pause-ms MS]
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

struct Options
{
    std::string url;
    std::string caFile;
    std::string token;
    std::string bodyFile;
    long count = 0;
    long pauseMs = 0;
};

bool parse(int argc, char **argv, Options &options)
{
    for (int at = 1; at + 1 < argc; at += 2) {
        const std::string name = argv[at];
        const char *value = argv[at + 1];
        if (name == "--url")
            options.url = value;
        else if (name == "--ca")
            options.caFile = value;
        else if (name == "--token")
            options.token = value;
        else if (name == "--body")
            options.bodyFile = value;
        else if (name == "--count")
            options.count = std::strtol(value, nullptr, 10);
        else if (name == "--pause-ms")
            options.pauseMs = std::strtol(value, nullptr, 10);
        else
            return false;
    }
    return !options.url.empty() && !options.caFile.empty() && !options.bodyFile.empty() && options.count > 0 &&
           options.pauseMs >= 0;
}

std::size_t discard(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

double seconds(const timeval &value)
{
    return double(value.tv_sec) + double(value.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: %s --url URL --ca FILE --token TOKEN --body FILE --count N [--pause-ms MS]\n",
                     argv[0]);
        return 2;
    }
    std::ifstream in(options.bodyFile, std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "%s: cannot be read\n", options.bodyFile.c_str());
        return 1;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *handle = curl_easy_init();
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + options.token).c_str());
    headers = curl_slist_append(headers, "Content-Type: application/atom+xml");
    headers = curl_slist_append(headers, "GData-Version: 3.0");
    curl_easy_setopt(handle, CURLOPT_URL, options.url.c_str());
    curl_easy_setopt(handle, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    long failures = 0;
    for (long sent = 0; sent < options.count; ++sent) {
        if (sent > 0 && options.pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
        long status = 0;
        if (curl_easy_perform(handle) != CURLE_OK ||
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status < 200 || status > 299)
            ++failures;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("requests %ld failed %ld user %.3f system %.3f\n", options.count, failures, seconds(usage.ru_utime),
                seconds(usage.ru_stime));
    return failures == 0 ? 0 : 1;
}
