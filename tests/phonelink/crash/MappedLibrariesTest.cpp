// A phone-road sync maps only what it needs: the picture libraries, which only the cloud road's contact
// pictures use, are not in the driver's memory halfway through a sync, nor linked by it.

#include "FolderRoadRig.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace {

// The sync driver this process started, by its pid; 0 when none runs.
qint64 runningDriverPid()
{
    const QString driver = QFileInfo(QStringLiteral(HM_SYNC_ONCE_PATH)).canonicalFilePath();
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &entry : entries) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid || QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath() != driver)
            continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        if (status.open(QIODevice::ReadOnly) &&
            status.readAll().contains("\nPPid:\t" + QByteArray::number(getpid()) + "\n"))
            return pid;
    }
    return 0;
}

// The files of the shared libraries the process has mapped, by file name.
QStringList mappedLibraries(qint64 pid)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(pid));
    QStringList names;
    if (!maps.open(QIODevice::ReadOnly))
        return names;
    for (const QByteArray &line : maps.readAll().split('\n')) {
        const QString name = QFileInfo(QString::fromUtf8(line.mid(line.indexOf('/')))).fileName();
        if (line.contains('/') && name.contains(QLatin1String(".so")) && !names.contains(name))
            names.append(name);
    }
    return names;
}

} // namespace

TEST(MappedLibraries, APhoneSyncMapsNoPictureLibrary)
{
    FolderRoadRig rig("Europe/Paris");
    QStringList mapped;
    ASSERT_TRUE(rig.runChangingAt(QStringLiteral("graph-written:1"), [&] {
        const qint64 pid = runningDriverPid();
        ASSERT_NE(pid, 0);
        mapped = mappedLibraries(pid);
    }));
    // The driver's own libraries are there, so the list was read.
    EXPECT_EQ(mapped.filter(QStringLiteral("libQt6Core.so")).size(), 1) << mapped.join(u' ').toStdString();
    EXPECT_EQ(mapped.filter(QStringLiteral("libjpeg")), QStringList()) << mapped.join(u' ').toStdString();
    EXPECT_EQ(mapped.filter(QStringLiteral("libpng")), QStringList()) << mapped.join(u' ').toStdString();
}
