// Facade forwarders of the content table, the playlists, the list upkeep and
// the application update offer.

#include "store/datamanager.h"

#include "store/datamanagerprivate.h"

// Each forwarder returns the private's result untouched, and the collection reaches the private as
// the caller gave it. SharedOnly is the only value that collectionEnumToSqlValue writes as "0".
bool DataManager::addContent(const kivara::Content &content, QFile *file, ContentCollection collection)
{
    return d->addContent(content, file, collection);
}
bool DataManager::addContent(const kivara::Content &content, const QString &path, ContentCollection collection)
{
    return d->addContent(content, path, collection);
}
bool DataManager::hasContent(const kivara::Content &content, ContentCollection collection)
{
    return d->hasContent(content, collection);
}
bool DataManager::updateContent(const kivara::Content &content, ContentCollection collection)
{
    return d->updateContent(content, collection);
}
// force is handed on unchanged. The facade makes no check of its own before the removal.
bool DataManager::removeContent(const kivara::Content &content, ContentCollection collection, bool force)
{
    return d->removeContent(content, collection, force);
}

QList<kivara::Content> DataManager::activeContent(ContentCollection collection) const
{
    return d->activeContent(collection);
}
// Both overloads call the same private method, so the facade's constness does not change the list
// returned.
QList<kivara::Content> DataManager::shareableContent() { return d->shareableContent(); }
QList<kivara::Content> DataManager::shareableContent() const { return d->shareableContent(); }

bool DataManager::removeLogosNotInList(const std::vector<kivara::Logo> &logos)
{
    return d->removeLogosNotInList(logos);
}
bool DataManager::removeContentNotInList(const std::vector<kivara::Content> &contents)
{
    return d->removeContentNotInList(contents);
}
// The by-value vector is moved into the private's call, so the copy made for the caller is not
// copied a second time.
void DataManager::saveContentPlayorder(std::vector<kivara::Content> contents)
{
    d->saveContentPlayorder(std::move(contents));
}
bool DataManager::hasSpecialVideos() const { return d->hasSpecialVideos(); }
int DataManager::logosCount() const { return d->logosCount(); }
// A collection of Any counts every row, because collectionCondition gives "1" for it.
int DataManager::contentCount(ContentCollection collection) const { return d->contentCount(collection); }
bool DataManager::clearLogos() { return d->clearLogos(); }
bool DataManager::clearContent() { return d->clearContent(); }

kivara::AppUpdate DataManager::getActualAppUpdate() const { return d->getActualAppUpdate(); }
