// Which content items and logos of the server's answer the run downloads.

#include "serversync/updater.h"

#include "serversync/loggedreply.h"
#include "store/datamanager.h"

#include <QDebug>
#include <QSet>

#include <vector>

kivara::Content Updater::currentContent() const
{
    return contentQueue.first();
}

void Updater::selectContentForDownload(std::shared_ptr<kivara::ProductInfo> &info)
{
    fetchingShared = false;
    if (!info)
        return;

    std::vector<kivara::Content> named = info->content;
    named.insert(named.end(), info->specialContent.begin(), info->specialContent.end());
    std::vector<kivara::Content> heroFeatures;
    for (const kivara::ProductFeature &feature : info->features)
        heroFeatures.insert(heroFeatures.end(), feature.content.begin(), feature.content.end());
    named.insert(named.end(), heroFeatures.begin(), heroFeatures.end());

    // Each list's items, an id handled once, by the first list that names
    // it; the queue it goes to when its file is missing.
    struct Pending
    {
        QString prefix;
        QList<kivara::Content> *queue;
    };
    QSet<int> handled;
    QList<DataManager::SelectedContent> selected;
    QList<Pending> pending;
    auto selectList = [&](const std::vector<kivara::Content> &items, DataManager::ContentCollection collection,
                          QList<kivara::Content> &queue, QString name) {
        if (!name.isEmpty())
            name = QStringLiteral("(%1)").arg(name);
        for (const kivara::Content &item : items) {
            const QString prefix = QStringLiteral("%1Content %2 ").arg(name).arg(item.id);
            if (handled.contains(item.id)) {
                qDebug() << QStringLiteral("%1 already processed").arg(prefix);
                continue;
            }
            handled.insert(item.id);
            // The files are checked before anything is written: hashing the
            // stored videos takes seconds, and the rotation must not be
            // half changed meanwhile.
            selected.append({item, collection, dataManager->hasContentOnDisk(item)});
            pending.append({prefix, &queue});
        }
    };

    selectList(info->content, DataManager::SelfUsed, contentQueue, QString());
    selectList(info->specialContent, DataManager::Special, contentQueue, QStringLiteral("special"));
    selectList(heroFeatures, DataManager::Any, sharedContentQueue, QStringLiteral("herofeature"));
    if (dataManager->isMainComputer())
        selectList(info->allContent, DataManager::Any, sharedContentQueue, QStringLiteral("shared"));

    std::vector<kivara::Content> playorder = info->content;
    playorder.insert(playorder.end(), info->specialContent.begin(), info->specialContent.end());
    // Flags, rows and play order change together, once the new list has a
    // video stored; until then the previous rotation plays.
    bool replaced = false;
    const QList<bool> stored = dataManager->applyContentSelection(named, selected, playorder, &replaced);
    contentSelected = true;
    namedIds.clear();
    for (const DataManager::SelectedContent &item : selected)
        namedIds.append(item.content.id);
    rotationPending = !replaced;
    if (rotationPending) {
        pendingNamed = named;
        pendingPlayorder = playorder;
    }

    for (int i = 0; i < selected.size(); ++i) {
        const kivara::Content &item = selected.at(i).content;
        const QString &prefix = pending.at(i).prefix;
        if (!stored.value(i, false)) {
            qInfo() << QStringLiteral("%1 added to queue").arg(prefix);
            status(tr("Content %1 added to queue").arg(item.id));
            // A template is what the screen shows everything else in.
            if (item.type == kivara::ContentType::TEMPLATE)
                pending.at(i).queue->prepend(item);
            else
                pending.at(i).queue->append(item);
        } else {
            qInfo() << QStringLiteral("%1 already downloaded").arg(prefix);
            status(tr("Content %1 already downloaded").arg(item.id));
        }
    }
}

void Updater::selectLogosForDownload(std::shared_ptr<kivara::ProductInfo> info, std::shared_ptr<kivara::Group> group)
{
    if (!info)
        return;

    // One download per image, whichever products show it; a row per product.
    QSet<QString> queuedUrls;
    std::vector<kivara::Logo> allLogos;
    auto queueProductLogos = [&](const kivara::ProductInfo &product) {
        std::vector<kivara::Logo> logos = product.vendorLogos;
        logos.insert(logos.end(), product.specialOfferLogos.begin(), product.specialOfferLogos.end());
        allLogos.insert(allLogos.end(), logos.begin(), logos.end());
        const QString productCode = QString::fromStdString(product.productCode);
        for (const kivara::Logo &logo : logos) {
            const QString url = QString::fromStdString(logo.source);
            const QString shown = loggedUrl(QUrl(url, QUrl::TolerantMode));
            if (dataManager->saveLogoInfo(logo, productCode)) {
                if (queuedUrls.contains(url))
                    continue;
                logoQueue.append(logo);
                queuedUrls.insert(url);
                qInfo() << "Logo" << shown << "added to queue";
                status(tr("Logo %1 added to queue").arg(shown));
            } else {
                qInfo() << "Logo" << shown << "already downloaded";
                status(tr("Logo %1 already downloaded").arg(shown));
            }
        }
    };

    queueProductLogos(*info);
    if (group) {
        for (const kivara::ProductInfo &product : group->products)
            queueProductLogos(product);
    }
    dataManager->removeLogosNotInList(allLogos);
}
