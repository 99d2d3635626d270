/*
 * Keeps one DataManagerPrivate per thread, owned by that thread's facades and found again through
 * a thread-local weak pointer. It fans change signals out to every registered facade: get() reuses
 * or creates the private, addFacade and removeFacade maintain the list, and notifyFacades or
 * notifyOnCommit emit a DataManager signal on each live facade. It also tells whether the store is
 * read-only. It turns a ContentCollection into SQL text over the content table's selfUsed and
 * is_special columns.
 */
#include "store/datamanagerprivate.h"

#include "store/readonlystore.h"
#include "store/storeconnection.h"

#include <QDebug>
#include <QFileInfo>
#include <QThreadStorage>

namespace {

// Each thread's private, held weakly: the facades own it.
QThreadStorage<QWeakPointer<DataManagerPrivate>> &privateRegistry()
{
    static QThreadStorage<QWeakPointer<DataManagerPrivate>> registry;
    return registry;
}

} // namespace

DataManagerPrivate::DataManagerPrivate() = default;

DataManagerPrivate::~DataManagerPrivate()
{
    qDebug() << "~DataManagerPrivate()";
}

QSharedPointer<DataManagerPrivate> DataManagerPrivate::get()
{
    StoreLock lock;
    QThreadStorage<QWeakPointer<DataManagerPrivate>> &registry = privateRegistry();
    // A weak pointer that no longer converts means every facade of this thread is gone, so a fresh
    // private is created and registered in its place.
    if (registry.hasLocalData()) {
        if (QSharedPointer<DataManagerPrivate> existing = registry.localData().toStrongRef())
            return existing;
    }
    QSharedPointer<DataManagerPrivate> created(new DataManagerPrivate);
    registry.setLocalData(created.toWeakRef());
    return created;
}

void DataManagerPrivate::addFacade(DataManager *facade)
{
    StoreLock lock;
    m_facades.append(QPointer<DataManager>(facade));
}

void DataManagerPrivate::removeFacade(DataManager *facade)
{
    StoreLock lock;
    for (int i = 0; i < m_facades.size(); ++i) {
        if (m_facades.at(i).data() == facade) {
            m_facades.removeAt(i);
            return;
        }
    }
}

void DataManagerPrivate::notifyFacades(Signal signal)
{
    StoreLock lock;
    StoreLock::noteChange();
    // A receiver may construct or destroy facades, even the last one, while
    // the signal is out: walk a copy and keep this private alive meanwhile.
    const QSharedPointer<DataManagerPrivate> keepAlive = sharedFromThis();
    const QList<QPointer<DataManager>> facades = m_facades;
    for (const QPointer<DataManager> &facade : facades) {
        if (facade)
            emit(facade.data()->*signal)();
    }
}

void DataManagerPrivate::notifyOnCommit(StoreTransaction &transaction, Signal signal)
{
    QSharedPointer<DataManagerPrivate> self = sharedFromThis();
    // The lambda captures a strong reference, so the private stays alive for as long as the
    // transaction holds the callback, even if every facade is destroyed first.
    transaction.notifyOnCommit([self, signal]() { self->notifyFacades(signal); });
}

QSqlDatabase DataManagerPrivate::database() const
{
    return StoreConnection::database();
}

bool DataManagerPrivate::isReadOnly() const
{
    StoreLock lock;
    const QSqlDatabase db = database();
    if (ReadOnlyStore::isReadOnly(db))
        return true;
    // A card that went read-only under the store: its connections were
    // opened for writing, and every write fails now.
    const QFileInfo file(db.databaseName());
    // isFile() keeps a database name that is not a file on disk from having its path checked as a
    // directory.
    return file.isFile() && ReadOnlyStore::isOnReadOnlyFileSystem(file.absolutePath());
}

QString DataManagerPrivate::collectionEnumToSqlValue(DataManager::ContentCollection collection) const
{
    // Any maps to "1" as well, because only SharedOnly is tested.
    return collection == DataManager::SharedOnly ? QStringLiteral("0") : QStringLiteral("1");
}

QString DataManagerPrivate::collectionCondition(DataManager::ContentCollection collection) const
{
    switch (collection) {
    case DataManager::SelfUsed:
        return QStringLiteral("selfUsed=1 AND is_special=0");
    case DataManager::SharedOnly:
        return QStringLiteral("selfUsed=0 AND is_special=0");
    case DataManager::Special:
        return QStringLiteral("selfUsed=1 AND is_special=1");
    default:
        // Any, and any value outside the enum, gives "1", an SQL true that matches every row.
        return QStringLiteral("1");
    }
}

QString DataManagerPrivate::collectionConditionAnd(DataManager::ContentCollection collection) const
{
    // The leading space lets the result be appended straight to a query. For Special this gives "
    // AND selfUsed=1 AND is_special=1".
    return QStringLiteral(" AND ") + collectionCondition(collection);
}

QString DataManagerPrivate::collectionConditionWhere(DataManager::ContentCollection collection) const
{
    return QStringLiteral(" WHERE ") + collectionCondition(collection);
}
