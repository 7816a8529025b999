#pragma once

#include <QString>

enum class HMSyncMethod : quint64;

namespace platform {
class UserDefaults;
}

// The user default "SyncMethodSetting": the word of the profile's sync method, written before every
// sync by whatever starts it (the main window, the headless driver). The data sources and the Outlook
// helpers read it to choose the record shape of the other side (the cloud's contact shape, say).

// The word stored for a sync method; null for the methods that store none.
QString syncMethodSettingWord(HMSyncMethod method);
// Writes the method's word; a method without one leaves the setting as it is.
void writeSyncMethodSetting(platform::UserDefaults &defaults, HMSyncMethod method);
