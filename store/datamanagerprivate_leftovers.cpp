// What interrupted downloads and unpackings leave in the data home, and
// stored files that a power cut or a failing card left short.

#include "store/datamanagerprivate.h"

#include "common/cardfile.h"
#include "common/datahome.h"
#include "syncmodel/templateextractor.h"
#include "store/sqlhelpers.h"
#include "store/storelock.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>

namespace {

// The update run's names for what it is still downloading.
const char kPartFilter[] = "*.part";
const char kPricetagTemporary[] = "pricetag.part";

void removeLeftover(const QString &path)
{
    QFile leftover(path);
    if (leftover.remove())
        qInfo() << "Removed the unfinished download" << path;
    else
        qWarning() << "Cannot remove the unfinished download" << path << ":" << leftover.errorString()
                   << "- it is tried again at the next start";
}

} // namespace

void DataManagerPrivate::removeShortContentFiles()
{
    StoreLock lock;
    QStringList paths;
    {
        QSqlQuery query(database());
        if (!query.exec(QStringLiteral("SELECT source, type FROM content"))) {
            SqlHelpers::logQueryWarning("The stored content files cannot be looked at", query);
            return;
        }
        const QString directory = contentDirectoryForReading();
        while (query.next()) {
            // A template row's stored file is its archive beside its
            // directory.
            const QString path = SqlHelpers::joinPath(directory, query.value(0).toString());
            const bool isTemplate = query.value(1).toInt() == int(kivara::ContentType::TEMPLATE);
            paths.append(isTemplate ? SqlHelpers::archivePath(path) : path);
        }
    }
    // Removed, it is a file missing as any other: the playlists skip it,
    // and the next run finds it not stored and fetches it again.
    for (const QString &path : paths) {
        const QFileInfo file(path);
        if (!file.isFile() || file.isSymLink() || CardFile::isWhole(path))
            continue;
        const qint64 recorded = CardFile::recordedSize(path);
        QFile stored(path);
        if (stored.remove())
            qWarning() << "The stored file" << path << "has" << file.size() << "bytes"
                       << (recorded >= 0 ? QStringLiteral("of %1").arg(recorded) : QStringLiteral("(none recorded)"))
                       << "- it is removed as not stored, and the next run fetches it again";
        else
            qWarning() << "The stored file" << path << "has" << file.size() << "bytes, not as it was stored, and "
                       "cannot be removed:" << stored.errorString() << "- the playlists skip it";
    }
}

void DataManagerPrivate::removeDownloadLeftovers()
{
    StoreLock lock;
    for (const QString &directory : {contentDirectory(), logosDirectory(), iconsDirectory()}) {
        // Links are removed as links; directories are nobody's download.
        const QFileInfoList parts = QDir(directory).entryInfoList({QLatin1String(kPartFilter)},
                                                                  QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &part : parts)
            removeLeftover(part.absoluteFilePath());
    }
    const QString pricetag =
        SqlHelpers::joinPath(QDir::cleanPath(dataHomeDirectory()), QLatin1String(kPricetagTemporary));
    const QFileInfo pricetagInfo(pricetag);
    if (pricetagInfo.isSymLink() || pricetagInfo.isFile())
        removeLeftover(pricetag);
    removeUnpackingLeftovers(contentDirectory());
    removeShortContentFiles();
}
