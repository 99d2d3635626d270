// Product descriptions (tables productInfo, properties, herofeatures) and
// the groups of products (table groupp and the group columns of productInfo).

#include "store/datamanagerprivate.h"

#include "store/sqlhelpers.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

using SqlHelpers::boundText;
using SqlHelpers::joinPath;
using SqlHelpers::logQueryFailure;

namespace {

// motivationEnd is stored in the tables' own form, NULL when unreadable; its
// text is read with its zone, not cut like the other server date-times.
QVariant motivationEndValue(const std::string &text)
{
    return SqlHelpers::textOrNull(
        SqlHelpers::storedDateTime(QDateTime::fromString(QString::fromStdString(text), Qt::ISODate)));
}

// The file name an icon URL is stored under; the icon itself lies in the
// Icons directory. A URL without a usable name stores no icon.
QString iconFileName(const std::string &url)
{
    if (url.empty())
        return QStringLiteral("");
    return boundText(DataManagerPrivate::urlFileName(QString::fromStdString(url)));
}

// Adds the logos whose image is in place to the description, as file URLs.
void appendShownLogos(const QList<kivara::Logo> &logos, kivara::ProductInfo &info)
{
    for (kivara::Logo logo : logos) {
        // A row whose image is not downloaded yet names the Logos directory.
        const QString path = QString::fromStdString(logo.source);
        if (!QFileInfo(path).isFile())
            continue;
        const QString url = QUrl::fromLocalFile(path).toString();
        logo.source = url.toStdString();
        qDebug() << "LOGO" << url;
        if (logo.specialOffer)
            info.specialOfferLogos.push_back(logo);
        else
            info.vendorLogos.push_back(logo);
    }
}

} // namespace

// ---- Storing a description ------------------------------------------------

void DataManagerPrivate::setProductInfo(const kivara::ProductInfo &info, int groupId, int orderInGroup)
{
    StoreLock lock;
    const QString showcase = showcaseCode();

    write([&](StoreTransaction &transaction) {
        QSqlQuery product(transaction.database());
        product.prepare(QStringLiteral(
            "INSERT INTO productInfo (name, productCode, motivation, motivationEnd, price, priceDescription, "
            "updatedAt, showcaseCode, groupId, orderInGroup, takeawayState, priceOfferRaw) VALUES (:name, "
            ":productCode, :motivation, :motivationEnd,:price, :priceDescription, datetime('now','localtime'), "
            ":showcaseCode, :groupId, :orderInGroup, :takeawayState, :priceoffer)"));
        product.bindValue(QStringLiteral(":name"), boundText(info.name));
        product.bindValue(QStringLiteral(":productCode"), boundText(info.productCode));
        product.bindValue(QStringLiteral(":motivation"), boundText(info.motivation));
        product.bindValue(QStringLiteral(":motivationEnd"), motivationEndValue(info.motivationEnd));
        product.bindValue(QStringLiteral(":price"), int(info.price));
        product.bindValue(QStringLiteral(":priceDescription"), boundText(info.priceDescription));
        product.bindValue(QStringLiteral(":showcaseCode"), boundText(showcase));
        product.bindValue(QStringLiteral(":groupId"), groupId);
        product.bindValue(QStringLiteral(":orderInGroup"), orderInGroup);
        product.bindValue(QStringLiteral(":takeawayState"), int(info.takeawayState));
        product.bindValue(QStringLiteral(":priceoffer"), boundText(info.priceOfferRaw));
        if (!product.exec()) {
            logQueryFailure("setProductInfo query failed", product);
            return false;
        }
        const QVariant rowId = product.lastInsertId();

        if (!info.properties.empty()) {
            QVariantList names, values, icons, rowIds;
            for (const kivara::ProductProperty &property : info.properties) {
                names << boundText(property.name);
                values << boundText(property.value);
                icons << iconFileName(property.icon);
                rowIds << rowId;
            }
            QSqlQuery properties(transaction.database());
            properties.prepare(
                QStringLiteral("INSERT INTO properties (name, value, icon, productInfoId) VALUES (?, ?, ?, ?)"));
            properties.addBindValue(names);
            properties.addBindValue(values);
            properties.addBindValue(icons);
            properties.addBindValue(rowIds);
            if (!properties.execBatch()) {
                logQueryFailure("setProductInfo[property] query failed", properties);
                return false;
            }
        }

        // Only a feature with a video is kept; the video is its first
        // content item.
        QVariantList names, descriptions, icons, contentIds, rowIds;
        for (const kivara::ProductFeature &feature : info.features) {
            if (feature.content.empty())
                continue;
            names << boundText(feature.name);
            descriptions << boundText(feature.description);
            icons << iconFileName(feature.icon);
            contentIds << int(feature.content.front().id);
            rowIds << rowId;
        }
        if (!names.isEmpty()) {
            QSqlQuery features(transaction.database());
            features.prepare(QStringLiteral("INSERT INTO herofeatures (name, description, icon, contentId, "
                                            "productInfoId) VALUES (?, ?, ?, ?, ?)"));
            features.addBindValue(names);
            features.addBindValue(descriptions);
            features.addBindValue(icons);
            features.addBindValue(contentIds);
            features.addBindValue(rowIds);
            if (!features.execBatch()) {
                logQueryFailure("setProductInfo[herofeatures] query failed", features);
                return false;
            }
        }

        // A group member is announced by the group store, with groupChanged.
        if (groupId < 0)
            notifyOnCommit(transaction, &DataManager::productInfoChanged);
        return true;
    });
}

// ---- Assembling a description ---------------------------------------------

kivara::ProductInfo DataManagerPrivate::productInfo(const QString &productCode) const
{
    StoreLock lock;
    kivara::ProductInfo info;
    const QSqlDatabase db = database();

    QSqlQuery product(db);
    // Rows of one second tie on updatedAt; the row id keeps the one stored last.
    product.prepare(QStringLiteral("SELECT * FROM productInfo p WHERE showcaseCode = :showcaseCode AND "
                                   "productCode = :productCode ORDER BY p.updatedAt DESC, p.id DESC LIMIT 1"));
    product.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode()));
    product.bindValue(QStringLiteral(":productCode"), boundText(productCode));
    if (!product.exec()) {
        logQueryFailure("productInfo query failed", product);
        return info;
    }
    if (!product.next()) {
        // Nothing stored for this product: the description stays the default
        // struct (takeaway state _NO_DATA), but the product's logos are
        // shown all the same.
        qCritical() << "productInfo query failed" << product.lastError();
        appendShownLogos(activeLogos(productCode), info);
        return info;
    }

    info.name = product.value(QStringLiteral("name")).toString().toStdString();
    info.motivation = product.value(QStringLiteral("motivation")).toString().toStdString();
    info.motivationEnd = product.value(QStringLiteral("motivationEnd")).toString().toStdString();
    info.priceDescription = product.value(QStringLiteral("priceDescription")).toString().toStdString();
    info.productCode = product.value(QStringLiteral("productCode")).toString().toStdString();
    info.updatedAt = product.value(QStringLiteral("updatedAt")).toString().toStdString();
    info.priceOfferRaw = product.value(QStringLiteral("priceOfferRaw")).toString().toStdString();
    info.price = product.value(QStringLiteral("price")).toInt();
    info.takeawayState = static_cast<kivara::TakeawayState::type>(product.value(QStringLiteral("takeawayState")).toInt());
    const QVariant rowId = product.value(QStringLiteral("id"));
    product.finish();

    const QString icons = iconsDirectory();
    const auto iconPath = [&icons](const QString &name) { return name.isEmpty() ? QString() : joinPath(icons, name); };

    QSqlQuery properties(db);
    properties.prepare(
        QStringLiteral("SELECT pp.name, pp.value, pp.icon FROM properties pp WHERE pp.productInfoId = :productInfoId"));
    properties.bindValue(QStringLiteral(":productInfoId"), rowId);
    if (properties.exec()) {
        while (properties.next()) {
            // Listed whether or not the icon has been downloaded yet.
            kivara::ProductProperty property;
            property.name = properties.value(QStringLiteral("name")).toString().toStdString();
            property.value = properties.value(QStringLiteral("value")).toString().toStdString();
            property.icon = iconPath(properties.value(QStringLiteral("icon")).toString()).toStdString();
            info.properties.push_back(property);
        }
    } else {
        logQueryFailure("productInfo[property] query failed", properties);
    }
    properties.finish();

    QHash<int, QString> contentSources;
    QSqlQuery content(db);
    if (content.exec(QStringLiteral("SELECT c.id, c.source FROM content c"))) {
        while (content.next())
            contentSources.insert(content.value(0).toInt(), content.value(1).toString());
    } else {
        logQueryFailure("productInfo[content_list] query failed", content);
    }
    content.finish();

    const QString contentDir = contentDirectory();
    QSqlQuery features(db);
    features.prepare(QStringLiteral("SELECT pf.name, pf.description, pf.icon, pf.contentId FROM herofeatures pf "
                                    "WHERE pf.productInfoId = :productInfoId"));
    features.bindValue(QStringLiteral(":productInfoId"), rowId);
    if (features.exec()) {
        while (features.next()) {
            // A feature is shown only with its video and its icon at hand.
            const int contentId = features.value(QStringLiteral("contentId")).toInt();
            const auto source = contentSources.constFind(contentId);
            if (source == contentSources.constEnd())
                continue;
            const QString videoFile = joinPath(contentDir, source.value());
            const QString icon = iconPath(features.value(QStringLiteral("icon")).toString());
            if (!QFileInfo::exists(videoFile) || icon.isEmpty() || !QFileInfo::exists(icon))
                continue;
            kivara::ProductFeature feature;
            feature.name = features.value(QStringLiteral("name")).toString().toStdString();
            feature.description = features.value(QStringLiteral("description")).toString().toStdString();
            feature.icon = icon.toStdString();
            feature.videoFile = videoFile.toStdString();
            feature.featureContentId = contentId;
            info.features.push_back(feature);
        }
    } else {
        logQueryFailure("productInfo[herofeatures] query failed", features);
    }
    features.finish();

    appendShownLogos(activeLogos(productCode), info);
    return info;
}

bool DataManagerPrivate::hasProductInfo() const
{
    StoreLock lock;
    QSqlQuery query(database());
    query.prepare(QStringLiteral(
        "SELECT count(*) FROM productInfo WHERE showcaseCode = :showcaseCode AND productCode = :productCode"));
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode()));
    query.bindValue(QStringLiteral(":productCode"), boundText(productCode()));
    if (!query.exec()) {
        logQueryFailure("hasProductInfo query failed", query);
        return false;
    }
    return query.next() && query.value(0).toInt() > 0;
}

// ---- Groups ---------------------------------------------------------------

void DataManagerPrivate::setGroup(const kivara::Group &group)
{
    StoreLock lock;
    const QString current = productCode();

    write([&](StoreTransaction &transaction) {
        QSqlQuery insert(transaction.database());
        insert.prepare(QStringLiteral("INSERT INTO groupp (name) VALUES (:name)"));
        insert.bindValue(QStringLiteral(":name"), boundText(group.name));
        if (!insert.exec()) {
            logQueryFailure("setGroup query failed", insert);
            return false;
        }
        const int groupId = insert.lastInsertId().toInt();
        insert.finish();

        // The current product is already stored (unlinked); the others are
        // stored here, linked. Each member's rows join this transaction, and
        // a member that fails to store is left out alone.
        int position = 0;
        for (int i = 0; i < int(group.products.size()); ++i) {
            const kivara::ProductInfo &entry = group.products.at(i);
            if (QString::fromStdString(entry.productCode) == current)
                position = i;
            else
                setProductInfo(entry, groupId, i);
        }

        QSqlQuery link(transaction.database());
        link.prepare(QStringLiteral(
            "UPDATE productInfo SET groupId = :groupId, orderInGroup = :orderInGroup WHERE id IN (SELECT id FROM "
            "productInfo WHERE productCode = :productCode ORDER BY updatedAt DESC, id DESC LIMIT 1)"));
        link.bindValue(QStringLiteral(":groupId"), groupId);
        link.bindValue(QStringLiteral(":orderInGroup"), position);
        link.bindValue(QStringLiteral(":productCode"), boundText(current));
        if (!link.exec()) {
            qCritical() << "setGroup[updateProduct] query failed" << link.lastError();
            return false;
        }
        notifyOnCommit(transaction, &DataManager::groupChanged);
        return true;
    });
}

kivara::Group DataManagerPrivate::group() const
{
    StoreLock lock;
    kivara::Group result;
    const QSqlDatabase db = database();

    QSqlQuery query(db);
    query.prepare(QStringLiteral(
        "SELECT g.id, g.name from groupp g LEFT JOIN productInfo pi ON pi.groupId = g.id WHERE pi.showcaseCode = "
        ":showcaseCode AND pi.productCode = :productCode ORDER BY pi.updatedAt DESC, pi.id DESC LIMIT 1"));
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode()));
    query.bindValue(QStringLiteral(":productCode"), boundText(productCode()));
    if (!query.exec()) {
        qCritical() << "group query failed" << query.lastError();
        return result;
    }
    if (!query.next()) {
        qDebug() << "no group in return";
        return result;
    }
    result.name = query.value(QStringLiteral("name")).toString().toStdString();
    const QVariant groupId = query.value(QStringLiteral("id"));
    query.finish();

    QSqlQuery members(db);
    members.prepare(
        QStringLiteral("SELECT productCode FROM productInfo WHERE groupId = :groupId ORDER BY orderInGroup, id"));
    members.bindValue(QStringLiteral(":groupId"), groupId);
    if (!members.exec()) {
        qCritical() << "productCodes query failed" << members.lastError();
        return result;
    }
    QStringList codes;
    while (members.next())
        codes << members.value(0).toString();
    members.finish();

    for (const QString &code : codes)
        result.products.push_back(productInfo(code));
    return result;
}

bool DataManagerPrivate::hasGroup() const
{
    StoreLock lock;
    QSqlQuery query(database());
    query.prepare(QStringLiteral("SELECT g.id, g.name from groupp g LEFT JOIN productInfo pi ON pi.groupId = g.id "
                                 "WHERE pi.showcaseCode = :showcaseCode AND pi.productCode = :productCode"));
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode()));
    query.bindValue(QStringLiteral(":productCode"), boundText(productCode()));
    if (!query.exec()) {
        logQueryFailure("hasGroup query failed", query);
        return false;
    }
    return query.next() && query.value(0).toInt() > 0;
}
