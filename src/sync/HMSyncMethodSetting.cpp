/*
 * Turns a sync method into the word kept under the "SyncMethodSetting" user default and stores it
 * there. A method outside the five named gets a null word and is never written.
 */
#include "sync/HMSyncMethodSetting.h"

#include "platform/foundation/UserDefaults.h"
#include "sync/HMProfile.h"

QString syncMethodSettingWord(HMSyncMethod method)
{
    switch (method) {
    case HMSyncMethod::WiFi: return QStringLiteral("wifi");
    case HMSyncMethod::Adb: return QStringLiteral("adb");
    case HMSyncMethod::Hmsh: return QStringLiteral("hmsh");
    case HMSyncMethod::Quillnest: return QStringLiteral("quillnest");
    case HMSyncMethod::GoogleDirect: return QStringLiteral("direct");
    default: return {};
    }
}

void writeSyncMethodSetting(platform::UserDefaults &defaults, HMSyncMethod method)
{
    const QString word = syncMethodSettingWord(method);
    // A null word leaves the earlier setting in place rather than clearing it.
    if (!word.isNull())
        defaults.setObject(word, QStringLiteral("SyncMethodSetting"));
}
