// A run of paced HTTPS writes, one at a time, as the Google contact writes go (one every 10 ms), sent
// either by libcurl alone (one easy handle, one kept connection, the request made once, the replies
// thrown away: the least processor time such a run can cost on this machine) or through the client's
// own HTTP layer (RKClient and its network thread, from a sender thread that waits the pause after
// each answer). The two side by side give what the layer adds to libcurl per request. Prints the
// process's user and system time. bench/google_road_bench.py --http-floor runs the first against the
// Google peer beside the two roads.
//
// Usage: http_pacing_bench --through libcurl|restkit --url URL --ca FILE --token TOKEN --body FILE
//                          --count N [--pause-ms MS]
#include "platform/restkit/RKClient.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>

#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

struct Options
{
    QString through;
    QString url;
    QString caFile;
    QByteArray token;
    QString bodyFile;
    long count = 0;
    long pauseMs = 0;
};

bool parse(const QStringList &arguments, Options &options)
{
    for (qsizetype at = 1; at + 1 < arguments.size(); at += 2) {
        const QString &name = arguments[at];
        const QString &value = arguments[at + 1];
        if (name == QLatin1String("--through"))
            options.through = value;
        else if (name == QLatin1String("--url"))
            options.url = value;
        else if (name == QLatin1String("--ca"))
            options.caFile = value;
        else if (name == QLatin1String("--token"))
            options.token = value.toUtf8();
        else if (name == QLatin1String("--body"))
            options.bodyFile = value;
        else if (name == QLatin1String("--count"))
            options.count = value.toLong();
        else if (name == QLatin1String("--pause-ms"))
            options.pauseMs = value.toLong();
        else
            return false;
    }
    const bool knownWay = options.through == QLatin1String("libcurl") || options.through == QLatin1String("restkit");
    return knownWay && !options.url.isEmpty() && !options.caFile.isEmpty() && !options.bodyFile.isEmpty() &&
           options.count > 0 && options.pauseMs >= 0;
}

void pauseBefore(long sent, const Options &options)
{
    if (sent > 0 && options.pauseMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
}

std::size_t discard(char *, std::size_t size, std::size_t count, void *)
{
    return size * count;
}

long sendThroughLibcurl(const Options &options, const QByteArray &body)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL *handle = curl_easy_init();
    curl_slist *headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + options.token).constData());
    headers = curl_slist_append(headers, "Content-Type: application/atom+xml");
    headers = curl_slist_append(headers, "GData-Version: 3.0");
    const QByteArray url = options.url.toUtf8();
    const QByteArray caFile = QFile::encodeName(options.caFile);
    curl_easy_setopt(handle, CURLOPT_URL, url.constData());
    curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.constData());
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.constData());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    // As the client's layer does: without it libcurl sets and restores a SIGPIPE handler around each
    // call, eight system calls a request that no client needs to make.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    long failures = 0;
    for (long sent = 0; sent < options.count; ++sent) {
        pauseBefore(sent, options);
        long status = 0;
        if (curl_easy_perform(handle) != CURLE_OK ||
            curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status / 100 != 2)
            ++failures;
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(handle);
    curl_global_cleanup();
    return failures;
}

// One request at a time: each is sent once the answer to the one before has come and the pause passed.
long sendThroughRestkit(const Options &options, const QByteArray &body)
{
    const QUrl url(options.url);
    const std::shared_ptr<platform::RKClient> client =
        platform::RKClient::clientWithBaseURL(url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString());
    client->setExtraCACertificatesFile(options.caFile);
    client->setValueForHTTPHeaderField("Bearer " + options.token, "Authorization");
    client->setValueForHTTPHeaderField("3.0", "GData-Version");
    std::mutex mutex;
    std::condition_variable answered;
    long answers = 0;
    long failures = 0;
    const auto land = [&](bool isSuccess) {
        const std::lock_guard lock(mutex);
        failures += isSuccess ? 0 : 1;
        ++answers;
        answered.notify_one();
    };
    for (long sent = 0; sent < options.count; ++sent) {
        pauseBefore(sent, options);
        const std::shared_ptr<platform::RKRequest> request = client->requestWithResourcePath(url.path());
        request->setMethod(platform::RKRequestMethod::POST);
        request->setTimeoutInterval(30.0);
        request->setHTTPBody(body, QStringLiteral("application/atom+xml"));
        request->setOnDidLoadResponse(
            [land](const platform::RKResponse &response) { land(response.statusCode() / 100 == 2); });
        request->setOnDidFailLoadWithError([land](const platform::PlatformError &) { land(false); });
        request->send();
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return answers > sent; });
    }
    return failures;
}

double seconds(const timeval &value)
{
    return double(value.tv_sec) + double(value.tv_usec) / 1e6;
}

} // namespace

int main(int argc, char **argv)
{
    // Qt's own event loop, as hm_sync_once runs it.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    Options options;
    if (!parse(QCoreApplication::arguments(), options)) {
        std::fprintf(stderr,
                     "usage: %s --through libcurl|restkit --url URL --ca FILE --token TOKEN --body FILE --count N "
                     "[--pause-ms MS]\n",
                     argv[0]);
        return 2;
    }
    QFile file(options.bodyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot be read\n", qPrintable(options.bodyFile));
        return 1;
    }
    const QByteArray body = file.read(1 << 20);
    const long failures = options.through == QLatin1String("libcurl") ? sendThroughLibcurl(options, body)
                                                                      : sendThroughRestkit(options, body);
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("requests %ld failed %ld user %.3f system %.3f\n", options.count, failures, seconds(usage.ru_utime),
                seconds(usage.ru_stime));
    return failures == 0 ? 0 : 1;
}
