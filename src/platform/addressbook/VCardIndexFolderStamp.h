#pragma once

#include "platform/addressbook/VCardFolder.h"

#include <QString>
#include <QtGlobal>

#include <optional>

namespace platform {

// The folder's own state as a listing found it after the index was written, kept in a small file
// beside the index rather than in a rewrite of the whole index: the only change a listing that found
// every file as indexed has to keep. The file names the index it belongs to, so one left beside a
// later index (a process killed between the two writes) stands for nothing. Files are 0600, read
// capped, never through a link. Called with the folder's mutex held.
namespace vcardindexstamp {

QString pathBeside(const QString &indexPath);
// The state kept beside the index of that identity: nullopt when there is no such file, or it belongs
// to another index or does not read as written; a held nullopt when the folder's state was unknown.
std::optional<std::optional<VCardFileStamp>> read(const QString &indexPath, const VCardIndexIdentity &index);
// Keeps the state beside the index; false when it could not be written (the index then lags).
bool write(const QString &indexPath, const VCardIndexIdentity &index, const std::optional<VCardFileStamp> &stamp);
// Called once a whole index with its own state is written: the file beside goes.
void remove(const QString &indexPath);

} // namespace vcardindexstamp

} // namespace platform
