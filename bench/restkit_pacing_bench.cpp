// The same paced HTTPS writes as http_pacing_floor, sent through the client's own HTTP layer
// (RKClient and its network thread) from a sender thread that waits the pause after each answer, as
// the Google contact writes go: the two programs side by side give what the layer adds to libcurl per
// request. Prints the process's user and system time.
//
// Usage: restkit_pacing_bench --url URL --ca FILE --token TOKEN --body FILE --count N [--pause-ms MS]
#include "platform/restkit/RKClient.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace {

struct Options
{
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
        if (name == QLatin1String("--url"))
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
    return !options.url.isEmpty() && !options.caFile.isEmpty() && !options.bodyFile.isEmpty() && options.count > 0 &&
           options.pauseMs >= 0;
}

double seconds(const timeval &value)
{
    return double(value.tv_sec) + double(value.tv_usec) / 1e6;
}

// One request at a time: each is sent once the answer to the one before has come and the pause passed.
long sendAll(const Options &options, const QByteArray &body)
{
    const QUrl url(options.url);
    const QString base = url.adjusted(QUrl::RemovePath | QUrl::RemoveQuery).toString();
    const std::shared_ptr<platform::RKClient> client = platform::RKClient::clientWithBaseURL(base);
    client->setExtraCACertificatesFile(options.caFile);
    client->setValueForHTTPHeaderField("Bearer " + options.token, "Authorization");
    client->setValueForHTTPHeaderField("3.0", "GData-Version");
    std::mutex mutex;
    std::condition_variable answered;
    long answers = 0;
    long failures = 0;
    for (long sent = 0; sent < options.count; ++sent) {
        if (sent > 0 && options.pauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
        const std::shared_ptr<platform::RKRequest> request = client->requestWithResourcePath(url.path());
        request->setMethod(platform::RKRequestMethod::POST);
        request->setTimeoutInterval(30.0);
        request->setHTTPBody(body, QStringLiteral("application/atom+xml"));
        const auto land = [&](bool isSuccess) {
            const std::lock_guard lock(mutex);
            failures += isSuccess ? 0 : 1;
            ++answers;
            answered.notify_one();
        };
        request->setOnDidLoadResponse(
            [land](const platform::RKResponse &response) { land(response.statusCode() / 100 == 2); });
        request->setOnDidFailLoadWithError([land](const platform::PlatformError &) { land(false); });
        request->send();
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return answers > sent; });
    }
    return failures;
}

} // namespace

int main(int argc, char **argv)
{
    // Qt's own event loop, as hm_sync_once runs it.
    qputenv("QT_NO_GLIB", "1");
    QCoreApplication application(argc, argv);
    Options options;
    if (!parse(QCoreApplication::arguments(), options)) {
        std::fprintf(stderr, "usage: %s --url URL --ca FILE --token TOKEN --body FILE --count N [--pause-ms MS]\n",
                     argv[0]);
        return 2;
    }
    QFile file(options.bodyFile);
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "%s: cannot be read\n", qPrintable(options.bodyFile));
        return 1;
    }
    const long failures = sendAll(options, file.read(1 << 20));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("requests %ld failed %ld user %.3f system %.3f\n", options.count, failures, seconds(usage.ru_utime),
                seconds(usage.ru_stime));
    return failures == 0 ? 0 : 1;
}
