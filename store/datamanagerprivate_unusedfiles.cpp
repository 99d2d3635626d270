// The files of the Content, Logos and Icons directories that nothing plays,
// shows or shares any more, and their removal when room is wanted or a run
// has ended. Without it every turnover of the playlist would leave its
// videos on the card for good.

#include "store/datamanagerprivate.h"

#include "common/clock.h"
#include "store/sqlhelpers.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSqlQuery>
#include <QStringList>
#include <QStorageInfo>
#include <QVariantList>

#include <algorithm>

using SqlHelpers::QueryFailure;
using SqlHelpers::boundText;
using SqlHelpers::joinPath;

namespace {

// Names that belong to work under way or to the start-up's own clearing:
// downloads, and the staging and set-aside directories of an unpacking.
bool isLeftAlone(const QString &name)
{
    return name.endsWith(QLatin1String(".part")) || name.endsWith(QLatin1String(".unpacking"))
           || name.endsWith(QLatin1String(".previous"));
}

// Bytes an entry takes: a file's size, a directory's files added up; a
// link counts as nothing (it is removed, not what it points at).
qint64 entrySize(const QFileInfo &entry)
{
    if (entry.isSymLink())
        return 0;
    if (!entry.isDir())
        return entry.size();
    qint64 bytes = 0;
    QDirIterator it(entry.absoluteFilePath(), QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        bytes += it.fileInfo().size();
    }
    return bytes;
}

bool removeEntry(const QFileInfo &entry, QString *problem)
{
    if (entry.isDir() && !entry.isSymLink()) {
        if (QDir(entry.absoluteFilePath()).removeRecursively())
            return true;
        *problem = QStringLiteral("not all of the directory's files could be removed");
        return false;
    }
    QFile file(entry.absoluteFilePath());
    if (file.remove())
        return true;
    *problem = file.errorString();
    return false;
}

qint64 freeBytes(const QString &directory)
{
    QStorageInfo storage(directory);
    storage.refresh();
    return storage.isValid() ? storage.bytesAvailable() : 0;
}

// The description of each product as it is read back (the newest row of its
// code); older rows stay in the table but show nothing.
const char kShownProducts[] =
    "SELECT p.id FROM productInfo p WHERE p.id = (SELECT q.id FROM productInfo q WHERE q.productCode = "
    "p.productCode ORDER BY q.updatedAt DESC, q.id DESC LIMIT 1)";

// An entry that may go, and the content row (0: none) that goes with it.
struct Candidate
{
    QFileInfo entry;
    qint64 bytes = 0;
    int contentId = 0;
};

} // namespace

DataManager::RemovedFiles DataManagerPrivate::removeUnusedFiles(qint64 wantedBytes, const QList<int> &namedIds)
{
    StoreLock lock;
    DataManager::RemovedFiles removed;
    const QString content = contentDirectory();
    const QString logos = logosDirectory();
    const QString icons = iconsDirectory();
    const qint64 free = wantedBytes >= 0 ? freeBytes(content) : 0;
    if (wantedBytes >= 0 && free >= wantedBytes)
        return removed;

    // What stays: the files of the rows that play, show or share them.
    // Content is read first, with the rows that may go by their paths.
    const bool mainComputer = isMainComputer();
    QSet<QString> kept;
    QHash<QString, int> removableRows;
    {
        QSqlQuery query(database());
        // The window ends with its finish second; a row without a readable
        // finish is never active nor shared.
        // A hero feature shows its video whatever the row's window and flag.
        const QString shownByFeature = QStringLiteral("c.id IN (SELECT contentId FROM herofeatures WHERE "
                                                      "productInfoId IN (%1))")
                                           .arg(QLatin1String(kShownProducts));
        // What the server names stays whatever its window says: the next
        // run would fetch it again.
        QStringList ids;
        for (int id : namedIds)
            ids.append(QString::number(id));
        // Only integers formatted here enter the statement text.
        const QString named = ids.isEmpty() ? QStringLiteral("0")
                                            : QStringLiteral("c.id IN (%1)").arg(ids.join(QLatin1Char(',')));
        query.prepare(QStringLiteral("SELECT c.id, c.source, c.type, (")
                      + SqlHelpers::sqlSeconds(QStringLiteral("c.finish"))
                      + QStringLiteral(" >= :now AND c.showcaseCode = :showcaseCode AND (c.selfUsed = 1 OR :main)) OR ")
                      + shownByFeature + QStringLiteral(" OR ") + named + QStringLiteral(" AS used FROM content c"));
        query.bindValue(QStringLiteral(":now"), SqlHelpers::wallClockSeconds(Clock::now()));
        query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode()));
        query.bindValue(QStringLiteral(":main"), mainComputer ? 1 : 0);
        if (!query.exec()) {
            // Without the rows nothing can be told unused.
            SqlHelpers::logQueryFailure("removeUnusedFiles query failed", query);
            return removed;
        }
        while (query.next()) {
            const int id = query.value(0).toInt();
            QString path = joinPath(content, query.value(1).toString());
            const bool used = query.value(3).toInt() != 0;
            QStringList paths{path};
            // A template is its directory and the archive beside it: the
            // archive is what tells the next run that it is stored, and what
            // a main computer shares.
            if (query.value(2).toInt() == int(kivara::ContentType::TEMPLATE))
                paths.append(path + QLatin1String(".zip"));
            for (const QString &each : paths) {
                if (used)
                    kept.insert(each);
                else if (!kept.contains(each))
                    removableRows.insert(each, id);
            }
        }
    }
    for (const QString &path : kept)
        removableRows.remove(path);
    {
        QSqlQuery query(database());
        const QString shown = QLatin1String(kShownProducts);
        if (!query.exec(QStringLiteral("SELECT source FROM logos WHERE source <> '' UNION SELECT ':icon:' || icon "
                                       "FROM properties WHERE icon <> '' AND productInfoId IN (%1) UNION SELECT "
                                       "':icon:' || icon FROM herofeatures WHERE icon <> '' AND productInfoId IN (%1)")
                            .arg(shown))) {
            SqlHelpers::logQueryFailure("removeUnusedFiles query failed", query);
            return removed;
        }
        const QString iconMark = QStringLiteral(":icon:");
        while (query.next()) {
            const QString name = query.value(0).toString();
            if (name.startsWith(iconMark))
                kept.insert(joinPath(icons, name.mid(iconMark.size())));
            else
                kept.insert(joinPath(logos, name));
        }
    }

    QList<Candidate> candidates;
    for (const QString &directory : {content, logos, icons}) {
        const QFileInfoList entries = QDir(directory).entryInfoList(
            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
        for (const QFileInfo &entry : entries) {
            // Named as the rows' paths are, which stay relative where the
            // data home is.
            const QString path = joinPath(directory, entry.fileName());
            if (isLeftAlone(entry.fileName()) || kept.contains(path))
                continue;
            candidates.append({entry, entrySize(entry), removableRows.value(path, 0)});
        }
    }
    if (candidates.isEmpty())
        return removed;
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate &a, const Candidate &b) {
        return a.entry.lastModified() < b.entry.lastModified();
    });

    // Oldest first, as far as the wanted room asks.
    if (wantedBytes >= 0) {
        const qint64 missing = wantedBytes - free;
        qint64 taken = 0;
        int count = 0;
        while (count < candidates.size() && taken < missing)
            taken += candidates.at(count++).bytes;
        candidates.erase(candidates.begin() + count, candidates.end());
    }

    // The rows go before their files: a failure in between leaves a file
    // without a row, which the next pass takes, never a row without its file.
    QVariantList ids;
    for (const Candidate &candidate : candidates) {
        if (candidate.contentId != 0 && !ids.contains(candidate.contentId))
            ids.append(candidate.contentId);
    }
    if (!ids.isEmpty()) {
        QueryFailure failure;
        const bool deleted = write([&](StoreTransaction &transaction) {
            QSqlQuery query(transaction.database());
            query.prepare(QStringLiteral("DELETE FROM content WHERE id = ?"));
            query.addBindValue(ids);
            if (!query.execBatch()) {
                failure.record(query);
                return false;
            }
            notifyOnCommit(transaction, &DataManager::contentChanged);
            return true;
        });
        failure.log("removeUnusedFiles query failed");
        if (!deleted) {
            candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                            [](const Candidate &candidate) { return candidate.contentId != 0; }),
                             candidates.end());
        }
    }

    for (const Candidate &candidate : candidates) {
        QString problem;
        if (removeEntry(candidate.entry, &problem)) {
            qDebug() << "Removed the unused file" << candidate.entry.absoluteFilePath();
            ++removed.count;
            removed.bytes += candidate.bytes;
        } else {
            qWarning() << "Cannot remove the unused file" << candidate.entry.absoluteFilePath() << ":" << problem;
        }
    }
    return removed;
}
