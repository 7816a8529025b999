// Reads arbitrary bytes as a reply of the cloud service: the JSON reader, the form a reply takes in
// the log, the login reply's dates, the update reply's results per record and the account answers.
// Every reader must end cleanly (sanitizers watch memory), and the log form of a JSON object must hide
// each secret member it holds.
#include "cloud/HMQuillnestSync.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void require(bool holds)
{
    if (!holds)
        std::abort();
}

// Every secret member of the reply reads "<hidden>" in its log form.
void checkLogForm(const QVariantMap &reply)
{
    const QJsonObject logged = QJsonDocument::fromJson(HMQuillnestSync::loggableJson(reply).toUtf8()).object();
    for (auto it = reply.constBegin(); it != reply.constEnd(); ++it) {
        const QString key = it.key().toLower();
        if (key == QLatin1String("session") || key == QLatin1String("password") || key == QLatin1String("token"))
            require(logged.value(it.key()).toString() == QLatin1String("<hidden>"));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size));
    const QString logged = HMQuillnestSync::loggableReply(text);
    if (const std::optional<QVariantMap> reply = HMQuillnestSync::dictionaryForJsonString(text)) {
        checkLogForm(*reply);
        static HMQuillnestSync sync;
        (void)sync.logonResultDictionary(*reply);
        (void)HMQuillnestSync::detailedResultsForReply(*reply);
    } else {
        // No JSON object: only its length reaches the log.
        require(logged == QStringLiteral("(%1 characters, no JSON object shown)").arg(text.size()));
    }
    (void)HMQuillnestSync::credentialsOfAnswer(text);
    return 0;
}
