// What interrupted downloads and unpackings leave in the data home.

#include "store/datamanagerprivate.h"

#include "common/datahome.h"
#include "syncmodel/templateextractor.h"
#include "store/sqlhelpers.h"
#include "store/storelock.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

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
}
