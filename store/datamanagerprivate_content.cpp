// The content table: rows of downloaded videos, update packages and
// templates, the files they stand for, and the playlist queries over them.

#include "store/datamanagerprivate.h"

#include "store/sqlhelpers.h"
#include "store/replacefile.h"
#include "common/clock.h"
#include "common/log/debuglog.h"
#include "store/keptread.h"
#include "store/storeconnection.h"
#include "common/datahome.h"
#include "syncmodel/templateextractor.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QSqlRecord>

#include <limits>
#include <map>

using SqlHelpers::QueryFailure;
using SqlHelpers::boundText;
using SqlHelpers::archivePath;
using SqlHelpers::joinPath;

std::function<void(int)> DataManagerPrivate::s_selectionStepHook;

namespace {


// A path as the content table stores it: relative to the Content directory
// and beginning with "/" when it lies inside; any other path whole.
QString storedSource(const QString &path, const QString &contentDirectory)
{
    const QString prefix = contentDirectory + QLatin1Char('/');
    if (path.startsWith(prefix))
        return path.mid(contentDirectory.size());
    return path;
}

// Binds the columns that describe an item, as a new row and an update of
// one both write them.
void bindContentColumns(QSqlQuery &query, const kivara::Content &content, const QString &showcaseCode)
{
    query.bindValue(QStringLiteral(":id"), content.id);
    query.bindValue(QStringLiteral(":start"), SqlHelpers::storedServerDateTime(content.start));
    query.bindValue(QStringLiteral(":finish"), SqlHelpers::storedServerDateTime(content.finish));
    query.bindValue(QStringLiteral(":checksum"), boundText(content.checksum));
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode));
    query.bindValue(QStringLiteral(":type"), static_cast<int>(content.type));
    query.bindValue(QStringLiteral(":playorder"), content.playorder);
    query.bindValue(QStringLiteral(":is_special"), content.isSpecial);
    query.bindValue(QStringLiteral(":name"), boundText(content.name));
}

// The MD5 digest of the file's bytes; empty when it cannot be read. Large
// unbuffered reads: the digest of a stored video is taken at the pace of
// the hash, not of many small copies.
QByteArray fileMd5(const QString &path)
{
    constexpr qint64 kChunk = 1 << 20;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return QByteArray();
    QCryptographicHash hash(QCryptographicHash::Md5);
    QByteArray chunk(int(kChunk), Qt::Uninitialized);
    for (;;) {
        const qint64 got = file.read(chunk.data(), kChunk);
        if (got < 0)
            return QByteArray();
        if (got == 0)
            break;
        hash.addData(chunk.constData(), int(got));
    }
    return hash.result();
}

// Puts a moved download back under its temporary name when the row that
// was to describe it could not be kept.
void restoreDownload(const QString &target, const QString &temporaryName)
{
    QFile moved(target);
    if (!moved.rename(temporaryName))
        qWarning() << "Cannot move" << target << "back to" << temporaryName << ":" << moved.errorString()
                   << "- the file stays there without its row";
}

} // namespace

// ---- Rows -----------------------------------------------------------------

bool DataManagerPrivate::writeContentRow(StoreTransaction &transaction, const kivara::Content &content,
                                         const QString &path, DataManager::ContentCollection collection)
{
    StoreLock lock;
    // A row of that id already there (left by a failed query, or describing
    // an older file of the id) is brought up to date: the file in place must
    // always have its row. For Any, an existing row keeps its own-use flag,
    // as updateContent leaves it.
    QString statement = QStringLiteral(
        "INSERT INTO content (id, start, finish, source, checksum, showcaseCode, type, playorder, is_special, "
        "name, selfUsed)VALUES (:id, :start, :finish, :source, :checksum, :showcaseCode, :type, :playorder, "
        ":is_special, :name, :selfUsed) ON CONFLICT(id) DO UPDATE SET start = excluded.start, "
        "finish = excluded.finish, source = excluded.source, checksum = excluded.checksum, "
        "showcaseCode = excluded.showcaseCode, type = excluded.type, playorder = excluded.playorder, "
        "is_special = excluded.is_special, name = excluded.name");
    if (collection != DataManager::Any)
        statement += QStringLiteral(", selfUsed = excluded.selfUsed");

    QSqlQuery query(transaction.database());
    query.prepare(statement);
    bindContentColumns(query, content, showcaseCode());
    query.bindValue(QStringLiteral(":source"), boundText(storedSource(path, contentDirectory())));
    query.bindValue(QStringLiteral(":selfUsed"), collectionEnumToSqlValue(collection));
    if (!query.exec()) {
        SqlHelpers::logQueryFailure("addContent query failed", query);
        return false;
    }
    return true;
}

bool DataManagerPrivate::addContent(const kivara::Content &content, const QString &path,
                                    DataManager::ContentCollection collection)
{
    StoreLock lock;
    return write([&](StoreTransaction &transaction) {
        if (!writeContentRow(transaction, content, path, collection))
            return false;
        notifyOnCommit(transaction, &DataManager::contentChanged);
        return true;
    });
}

bool DataManagerPrivate::addContent(const kivara::Content &content, QFile *file,
                                    DataManager::ContentCollection collection)
{
    // The download reaches the card before the store's lock is taken: its
    // sync may take seconds, and the RPC calls that take the lock must not
    // wait on it.
    const bool outsideTheLock = file && !StoreLock::isHeldByCurrentThread();
    if (outsideTheLock && !syncDownload(file))
        return false;
    const Synced synced = outsideTheLock ? Synced::Already : Synced::NotYet;
    StoreLock lock;
    QString target = generateContentFileName(content);
    qInfo() << "Saving content" << content.id << "to file" << target;
    if (!file || target.isEmpty())
        return false;

    QString fileTarget = target;
    switch (content.type) {
    case kivara::ContentType::VIDEO:
    case kivara::ContentType::UPDATE:
        break;
    case kivara::ContentType::TEMPLATE:
        fileTarget = archivePath(target);
        target += QLatin1Char('/');
        // Only a template the screen shows itself is unpacked; one kept for
        // sharing needs its archive only. A template already unpacked is
        // replaced only once the new archive was extracted completely.
        if (collection == DataManager::SelfUsed && !extractTemplate(file, target)) {
            qWarning() << "Invalid or empty template archive with contentID: " << content.id;
            return false;
        }
        break;
    default:
        return false;
    }

    // The row first, then the file, in one transaction: a file is only put
    // in place together with its row, and a failed move keeps the download.
    const QString temporaryName = file->fileName();
    bool moved = false;
    const bool kept = write([&](StoreTransaction &transaction) {
        if (!writeContentRow(transaction, content, target, collection))
            return false;
        // replaceFile() has said why it failed.
        moved = replaceFile(file, fileTarget, synced);
        if (!moved)
            return false;
        notifyOnCommit(transaction, &DataManager::contentChanged);
        return true;
    });
    if (!kept && moved)
        restoreDownload(fileTarget, temporaryName);
    return kept;
}

bool DataManagerPrivate::hasContent(const kivara::Content &content, DataManager::ContentCollection collection)
{
    StoreLock lock;
    if (!hasContentOnDisk(content)) {
        removeContent(content, DataManager::Any, true);
        return false;
    }
    return hasContentRow(content, collection);
}

bool DataManagerPrivate::hasContentRow(const kivara::Content &content, DataManager::ContentCollection collection)
{
    StoreLock lock;
    {
        QSqlQuery query(database());
        query.prepare(QStringLiteral("SELECT * FROM content WHERE content.id = :id AND content.checksum = :checksum")
                      + collectionConditionAnd(collection));
        query.bindValue(QStringLiteral(":id"), content.id);
        query.bindValue(QStringLiteral(":checksum"), boundText(content.checksum));
        if (!query.exec()) {
            SqlHelpers::logQueryFailure("hasContent query failed", query);
            return false;
        }
        if (query.next())
            return true;
    }

    // The file is intact but has no row (of this checksum and collection):
    // the row is written; when that fails the item counts as missing.
    return addContent(content, generateContentFileName(content), collection);
}

bool DataManagerPrivate::hasContentOnDisk(const kivara::Content &content) const
{
    QString path;
    {
        StoreLock lock;
        path = generateContentFileName(content);
    }
    if (path.isEmpty())
        return false;
    if (content.type == kivara::ContentType::TEMPLATE)
        path = archivePath(path);

    // Hashing a stored video takes a while: it runs without the store lock,
    // so that other threads' writes need not wait for it.
    const QByteArray digest = fileMd5(path);
    if (digest.isEmpty())
        return false;
    // Hexadecimal digits are the same in either case; the server may send
    // capitals.
    return QString::fromLatin1(digest.toHex()).compare(QString::fromStdString(content.checksum), Qt::CaseInsensitive)
        == 0;
}

QList<bool> DataManagerPrivate::applyContentSelection(const std::vector<kivara::Content> &named,
                                                      const QList<DataManager::SelectedContent> &items,
                                                      const std::vector<kivara::Content> &playorder,
                                                      bool *rotationReplaced)
{
    StoreLock lock;
    QList<bool> stored;
    int step = 0;
    const auto stepDone = [&step] {
        if (s_selectionStepHook)
            s_selectionStepHook(++step);
    };
    bool replaced = false;
    // One transaction: a reader sees the rotation before the answer or the
    // one after it, never old flags with a new order, and a process killed
    // in between leaves the old one.
    const bool kept = write([&](StoreTransaction &) {
        stored.clear();
        // The new list takes the screen over only once it has a video to
        // show there: until then the previous rotation plays, its flags and
        // order untouched, and the first regular video that the downloads
        // store brings the new list in (replaceRotation). A list without
        // regular videos means a screen without them, at once.
        bool listsVideos = false;
        bool hasStoredVideo = false;
        for (const DataManager::SelectedContent &item : items) {
            if (item.collection == DataManager::SelfUsed && item.content.type == kivara::ContentType::VIDEO) {
                listsVideos = true;
                hasStoredVideo = hasStoredVideo || item.onDisk;
            }
        }
        replaced = !listsVideos || hasStoredVideo;
        // Each is a write of its own that undoes only itself: one that
        // fails (a full card) must fail the whole, or the new flags would
        // play in the old order.
        if (replaced && !removeContentNotInList(named))
            return false;
        stepDone();
        for (const DataManager::SelectedContent &item : items) {
            if (item.onDisk) {
                const bool present = hasContentRow(item.content, DataManager::Any);
                if (present)
                    updateContent(item.content, item.collection);
                stored.append(present);
            } else {
                removeContent(item.content, DataManager::Any, true);
                stored.append(false);
            }
            stepDone();
        }
        if (replaced && !storeContentPlayorder(playorder))
            return false;
        stepDone();
        return true;
    });
    if (!kept) {
        qWarning() << "The content selection could not be stored; the previous rotation stays";
        replaced = false;
    } else if (!replaced) {
        qInfo() << "None of the new rotation's videos is stored yet; the previous rotation plays until one is";
    }
    if (rotationReplaced)
        *rotationReplaced = replaced;
    stepDone();
    return stored;
}

bool DataManagerPrivate::replaceRotation(const std::vector<kivara::Content> &named,
                                         const std::vector<kivara::Content> &playorder)
{
    StoreLock lock;
    // The flags' write signals the change once the whole is committed.
    const bool kept = write([&](StoreTransaction &) {
        return removeContentNotInList(named) && storeContentPlayorder(playorder);
    });
    if (kept)
        qInfo() << "The new rotation replaces the previous one";
    else
        qWarning() << "The new rotation could not be stored; the previous one stays";
    return kept;
}

void DataManagerPrivate::setContentSelectionStepHook(std::function<void(int)> hook)
{
    s_selectionStepHook = std::move(hook);
}

bool DataManagerPrivate::updateContent(const kivara::Content &content, DataManager::ContentCollection collection)
{
    StoreLock lock;
    QueryFailure failure;
    const bool kept = write([&](StoreTransaction &transaction) {
        const QString selfUsed = collection == DataManager::Any
                                     ? QString()
                                     : QStringLiteral(", selfUsed=") + collectionEnumToSqlValue(collection);
        QSqlQuery query(transaction.database());
        query.prepare(QStringLiteral("UPDATE content SET start = :start, finish = :finish, "
                                     "showcaseCode = :showcaseCode, type = :type,playorder = :playorder, "
                                     "is_special = :is_special, name = :name %1 WHERE id = :id AND checksum = "
                                     ":checksum")
                          .arg(selfUsed));
        bindContentColumns(query, content, showcaseCode());
        if (!query.exec()) {
            failure.record(query);
            return false;
        }
        if (content.type == kivara::ContentType::TEMPLATE && collection == DataManager::SelfUsed)
            ensureTemplateUnpacked(content);
        notifyOnCommit(transaction, &DataManager::contentChanged);
        return true;
    });
    failure.log("updateContent query failed");
    return kept;
}

bool DataManagerPrivate::removeContent(const kivara::Content &content, DataManager::ContentCollection collection,
                                       bool force)
{
    StoreLock lock;
    QueryFailure failure;
    const bool kept = write([&](StoreTransaction &transaction) {
        QString statement = QStringLiteral("DELETE FROM content WHERE content.id = :id");
        // A main computer keeps the row and its file for the other screens.
        if (isMainComputer() && !force && collection != DataManager::SharedOnly) {
            statement = QStringLiteral("UPDATE content SET selfUsed=0 WHERE content.id = :id");
            qDebug() << "removeContent - update flag only";
        }
        QSqlQuery query(transaction.database());
        query.prepare(statement);
        query.bindValue(QStringLiteral(":id"), content.id);
        if (!query.exec()) {
            failure.record(query);
            return false;
        }
        notifyOnCommit(transaction, &DataManager::contentChanged);
        return true;
    });
    failure.log("removeContent query failed");
    return kept;
}

bool DataManagerPrivate::ensureTemplateUnpacked(const kivara::Content &content)
{
    StoreLock lock;
    if (content.type != kivara::ContentType::TEMPLATE)
        return false;

    const QString directory = generateContentFileName(content);
    // The default listing holds "." and ".." for any directory that exists
    // and can be read, so an existing empty directory counts as unpacked.
    if (!QDir(directory).entryList().isEmpty())
        return true;

    QFile archive(archivePath(directory));
    if (!archive.open(QIODevice::ReadOnly)) {
        qDebug() << "Cannot open archive file at " << archive.fileName();
        return false;
    }
    if (extractTemplate(&archive, directory + QLatin1Char('/')))
        return true;
    qWarning() << "Invalid or empty template archive with contentID: " << content.id;
    return false;
}

// ---- Playlist and shared-content queries ----------------------------------

namespace {

// The active items of one collection, and the wall-clock seconds
// [from, until) in which exactly these rows are active: from the last start
// or end of a window of the collection's rows up to the next one.
struct ActiveContent
{
    QList<kivara::Content> items;
    qint64 from = std::numeric_limits<qint64>::min();
    qint64 until = std::numeric_limits<qint64>::max();

    bool holdsAt(qint64 seconds) const { return from <= seconds && seconds < until; }
};

// The playlists of the RPC workers ask for the same collections at the end
// of every pass.
thread_local std::map<int, KeptRead<ActiveContent>> t_keptActive;

} // namespace

QList<kivara::Content> DataManagerPrivate::activeContent(DataManager::ContentCollection collection) const
{
    // The windows are those of the store's clock: the second it is now is
    // bound, not SQL's own 'now', so that a kept result and a fresh one
    // count the same time.
    const auto rowsSql = [&] { return QStringLiteral("FROM content c JOIN playorder p on c.id=p.contentId WHERE "); };
    const auto scopeSql = [&] {
        return QStringLiteral(" AND c.showcaseCode = :showcaseCode ") + collectionConditionAnd(collection);
    };
    const QString start = SqlHelpers::sqlSeconds(QStringLiteral("c.start"));
    const QString finish = SqlHelpers::sqlSeconds(QStringLiteral("c.finish"));
    const auto activeSql = [&] {
        return QStringLiteral("SELECT id, start, finish, source, type, is_special, name, p.\"order\" as playorder ")
               + rowsSql() + start + QStringLiteral(" <= :now AND :now2 <= ") + finish + scopeSql()
               + QStringLiteral(" ORDER BY playorder ASC");
    };

    const QString showcase = showcaseCode();
    const qint64 now = SqlHelpers::wallClockSeconds(Clock::now());
    const QStringList key{showcase, dataHomeDirectory()};
    KeptRead<ActiveContent> &kept = t_keptActive[int(collection)];
    if (const ActiveContent *found = kept.find(key)) {
        if (found->holdsAt(now)) {
            qCDebug(defaultLogCategory) << "getContentWithQuery showcaseCode=" << showcase;
            qCDebug(defaultLogCategory) << "ContentQuery: " << activeSql();
            return found->items;
        }
    }

    const KeptReads::ReadStart readStart;
    StoreRead read;
    ActiveContent active;
    bool complete = false;
    {
        StoreStatement statement(activeSql());
        QSqlQuery &query = statement.query();
        query.bindValue(QStringLiteral(":now"), now);
        query.bindValue(QStringLiteral(":now2"), now);
        complete = readContentRows(statement, showcase, active.items);
    }
    if (complete) {
        // The nearest start or end of a window before and after now; a row
        // whose window cannot be read is never active and moves nothing.
        StoreStatement statement(QStringLiteral("SELECT MAX(CASE WHEN f < :now THEN f + 1 WHEN s <= :now2 THEN s END), "
                                                "MIN(CASE WHEN s > :now3 THEN s WHEN f >= :now4 THEN f + 1 END) "
                                                "FROM (SELECT ")
                                 + start + QStringLiteral(" AS s, ") + finish + QStringLiteral(" AS f ")
                                 + rowsSql() + QStringLiteral("1") + scopeSql() + QStringLiteral(")"));
        QSqlQuery &query = statement.query();
        for (const char *name : {":now", ":now2", ":now3", ":now4"})
            query.bindValue(QLatin1String(name), now);
        query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcase));
        complete = statement.isPrepared() && query.exec() && query.next();
        if (complete) {
            if (!query.isNull(0))
                active.from = query.value(0).toLongLong();
            if (!query.isNull(1))
                active.until = query.value(1).toLongLong();
        }
    }
    if (complete)
        kept.keep(key, readStart, active);
    else
        kept.drop();
    return active.items;
}

QList<kivara::Content> DataManagerPrivate::shareableContent() const
{
    StoreLock lock;
    QList<kivara::Content> contents;
    {
        StoreRead read;
        StoreStatement statement(QStringLiteral("SELECT * FROM content c WHERE :now <= ")
                                 + SqlHelpers::sqlSeconds(QStringLiteral("c.finish"))
                                 + QStringLiteral(" AND c.showcaseCode = :showcaseCode ORDER BY playorder ASC"));
        statement.query().bindValue(QStringLiteral(":now"), SqlHelpers::nowSeconds());
        readContentRows(statement, showcaseCode(), contents);
    }
    for (auto it = contents.begin(); it != contents.end();) {
        if (it->type == kivara::ContentType::INVALID) {
            it = contents.erase(it);
            continue;
        }
        if (it->type == kivara::ContentType::TEMPLATE) {
            // Other screens fetch a template as its archive.
            const QString archive = archivePath(QString::fromStdString(it->source));
            if (!QFileInfo::exists(archive)) {
                it = contents.erase(it);
                continue;
            }
            it->source = archive.toStdString();
        }
        ++it;
    }
    return contents;
}

bool DataManagerPrivate::readContentRows(StoreStatement &statement, const QString &showcase,
                                         QList<kivara::Content> &contents) const
{
    QSqlQuery &query = statement.query();
    if (!statement.isPrepared()) {
        qWarning() << "Cannot prepare statement on execContentQuery >> " << query.lastQuery() << " >> "
                   << query.lastError().text();
        return false;
    }
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcase));
    qDebug() << "getContentWithQuery showcaseCode=" << showcase;

    const bool executed = query.exec();
    if (!executed) {
        SqlHelpers::logQueryFailure("execContentQuery query failed", query);
    } else {
        const QSqlRecord record = query.record();
        const int idColumn = record.indexOf(QStringLiteral("id"));
        const int startColumn = record.indexOf(QStringLiteral("start"));
        const int finishColumn = record.indexOf(QStringLiteral("finish"));
        const int sourceColumn = record.indexOf(QStringLiteral("source"));
        const int typeColumn = record.indexOf(QStringLiteral("type"));
        const int specialColumn = record.indexOf(QStringLiteral("is_special"));
        const int nameColumn = record.indexOf(QStringLiteral("name"));
        const int playorderColumn = record.indexOf(QStringLiteral("playorder"));
        const QString directory = contentDirectoryForReading();
        while (query.next()) {
            kivara::Content content;
            content.id = query.value(idColumn).toInt();
            content.start = SqlHelpers::isoText(query.value(startColumn));
            content.finish = SqlHelpers::isoText(query.value(finishColumn));
            content.source = joinPath(directory, query.value(sourceColumn).toString()).toStdString();
            content.type = static_cast<kivara::ContentType::type>(query.value(typeColumn).toInt());
            content.playorder = query.value(playorderColumn).toInt();
            content.isSpecial = query.value(specialColumn).toBool();
            content.name = query.value(nameColumn).toString().toStdString();
            contents.append(content);
        }
    }
    qDebug() << "ContentQuery: " << query.lastQuery();
    return executed;
}
