#pragma once

#include "platform/eventkit/ICalendarFolderIndex.h"

#include <QString>

#include <optional>

#include <sys/stat.h>

namespace platform::icalindex {

// The kinds of item an index tells of, kept in a small file beside it ("<index>.kinds") with the
// digest of the index file's status (size, modification and change times, inode) they were read
// from: a folder only listed learns its kinds without mapping the whole index. A note whose index no
// longer stands so, or that does not read exactly as written, stands for nothing. A note is kept only
// of an index that was settled when read (its change time older than the folder states' margin, and
// never under a tick of the file clock): an index written again within the same tick, at the same
// size and on a reused inode, could otherwise give the same status. Files are 0600, read capped,
// never through a link. Called under the stores' lock.
namespace kindsnote {

QString pathBeside(const QString &indexPath);
// The kinds noted beside the index whose status is `index`; nullopt for any other note or none.
std::optional<IndexedKinds> read(const QString &indexPath, const struct stat &index);
// Notes the kinds read from the index whose status was `index` before and after the read began at
// readAtNs (real time), when that index was settled; a note that cannot be written is left out.
void keep(const QString &indexPath, const struct stat &index, qint64 readAtNs, const IndexedKinds &kinds);

} // namespace kindsnote

} // namespace platform::icalindex
