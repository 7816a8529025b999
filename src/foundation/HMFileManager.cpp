/*
 * Wraps platform::FileSystem for callers that pass file URLs, and logs each failure to the console
 * through reportError. dataStorageURL returns an empty URL only when no data folder path is known.
 * If creating the private folder fails, it logs the failure and still returns the folder's URL.
 */
#include "foundation/HMFileManager.h"

#include "foundation/NSString+stripHtml.h"

#include "platform/foundation/ConsoleLog.h"
#include "platform/foundation/FileSystem.h"

using platform::FileSystem;

namespace {

void reportError(const platform::Error &error)
{
    platform::consoleLog(QStringLiteral("Error: %1").arg(error.message()));
}

} // namespace

QUrl HMFileManager::dataStorageURL()
{
    const QString folder = FileSystem::dataFolderPath();
    if (folder.isEmpty())
        return QUrl();
    // The folder holds profiles with account secrets: nobody but its owner may look inside.
    const platform::Status created = FileSystem::createPrivateFolder(folder);
    if (!created)
        reportError(created.error());
    return QUrl::fromLocalFile(folder);
}

bool HMFileManager::fileExistsAtURL(const QUrl &url)
{
    return FileSystem::fileExists(url.toLocalFile());
}

bool HMFileManager::deleteFileAtURL(const QUrl &url)
{
    const platform::Status removed = FileSystem::removeItem(url.toLocalFile());
    if (removed)
        return true;
    reportError(removed.error());
    // A file that was already missing is logged, but still counts as deleted.
    return removed.error().code() == platform::ErrorCode::IoNotFound;
}

QString HMFileManager::uidString()
{
    return ::uidString();
}
