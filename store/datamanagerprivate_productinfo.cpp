// Product descriptions (tables productInfo, properties, herofeatures) and
// the groups of products (table groupp and the group columns of productInfo).

#include "store/datamanagerprivate.h"

#include "store/sqlhelpers.h"
#include "store/keptread.h"
#include "store/storeconnection.h"
#include "store/storeddescription.h"
#include "common/datahome.h"

#include <QDebug>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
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
    // An empty URL is stored as an empty string, not NULL. readDescription's iconPath turns that
    // empty name into an empty path rather than the bare icons directory.
    if (url.empty())
        return QStringLiteral("");
    return boundText(DataManagerPrivate::urlFileName(QString::fromStdString(url)));
}

} // namespace

// ---- Storing a description ------------------------------------------------

void DataManagerPrivate::setProductInfo(const kivara::ProductInfo &info, int groupId, int orderInGroup)
{
    // Each call inserts a new productInfo row and leaves the older rows for the same product in
    // place. Readers take the newest row by updatedAt and then by id, so the last row stored wins.
    // Properties and features hang off the new row through its id. The result of write() is not
    // returned to the caller.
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
        // Price and takeaway state are stored as plain ints and cast back when read in
        // readDescription.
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
        // Every property and feature row below is linked to this id. readDescription later looks
        // them up by the id of the newest row.
        const QVariant rowId = product.lastInsertId();

        // execBatch binds one list per column, with one entry per property in each list, so all
        // four lists grow together in the loop.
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
        // For example, features A with two content items and B with none store one row, for A,
        // whose contentId is the id of A's first item.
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

namespace {

// Reads what the database holds for the description of `productCode` in
// `showcase` and the logos of `logoProduct`, all in the open read. False
// when a query failed (and was logged): what was read is then incomplete.
bool readDescription(const DataManagerPrivate &store, const QString &showcase, const QString &productCode,
                     const QString &logoProduct, StoredDescription &stored)
{
    // complete turns false when a later query fails, so that productInfo answers with what was
    // read but does not keep it. Only a failed productInfo query sets failed and stops at once.
    bool complete = true;
    kivara::ProductInfo &info = stored.info;
    QVariant rowId;
    {
        // Rows of one second tie on updatedAt; the row id keeps the one stored last.
        StoreStatement statement(QStringLiteral(
            "SELECT * FROM productInfo p WHERE showcaseCode = :showcaseCode AND productCode = :productCode "
            "ORDER BY p.updatedAt DESC, p.id DESC LIMIT 1"));
        QSqlQuery &product = statement.query();
        product.bindValue(QStringLiteral(":showcaseCode"), boundText(showcase));
        product.bindValue(QStringLiteral(":productCode"), boundText(productCode));
        if (!statement.isPrepared() || !product.exec()) {
            logQueryFailure("productInfo query failed", product);
            stored.failed = true;
            return false;
        }
        // Without a row (nothing stored for this product) the description
        // stays the default struct (takeaway state _NO_DATA), but the
        // product's logos are shown all the same.
        stored.found = product.next();
        if (stored.found) {
            const QSqlRecord record = product.record();
            // Each column is found by name, so the lambda works whatever order SELECT * returns
            // the columns in.
            const auto value = [&](const char *column) { return product.value(record.indexOf(QLatin1String(column))); };
            info.name = value("name").toString().toStdString();
            info.motivation = value("motivation").toString().toStdString();
            info.motivationEnd = value("motivationEnd").toString().toStdString();
            info.priceDescription = value("priceDescription").toString().toStdString();
            info.productCode = value("productCode").toString().toStdString();
            info.updatedAt = value("updatedAt").toString().toStdString();
            info.priceOfferRaw = value("priceOfferRaw").toString().toStdString();
            info.price = value("price").toInt();
            info.takeawayState = static_cast<kivara::TakeawayState::type>(value("takeawayState").toInt());
            rowId = value("id");
        }
    }

    // Properties and features are read only when a row was found, because rowId stays an empty
    // QVariant otherwise.
    if (stored.found) {
        const QString icons = store.iconsDirectoryForReading();
        const auto iconPath = [&icons](const QString &name) {
            // An empty icon name gives an empty path, so a property or feature without an icon
            // does not point at the icons directory itself.
            return name.isEmpty() ? QString() : joinPath(icons, name);
        };

        StoreStatement propertyStatement(QStringLiteral(
            "SELECT pp.name, pp.value, pp.icon FROM properties pp WHERE pp.productInfoId = :productInfoId"));
        QSqlQuery &properties = propertyStatement.query();
        properties.bindValue(QStringLiteral(":productInfoId"), rowId);
        if (propertyStatement.isPrepared() && properties.exec()) {
            while (properties.next()) {
                // Listed whether or not the icon has been downloaded yet.
                kivara::ProductProperty property;
                property.name = properties.value(0).toString().toStdString();
                property.value = properties.value(1).toString().toStdString();
                property.icon = iconPath(properties.value(2).toString()).toStdString();
                info.properties.push_back(property);
            }
        } else {
            logQueryFailure("productInfo[property] query failed", properties);
            complete = false;
        }

        // Each feature with the source of its video's content row (of any
        // showcase or collection); a feature without a content row has no
        // video and is left out.
        const QString contentDir = store.contentDirectoryForReading();
        StoreStatement featureStatement(QStringLiteral(
            "SELECT pf.name, pf.description, pf.icon, pf.contentId, c.id, c.source FROM herofeatures pf LEFT JOIN "
            "content c ON c.id = pf.contentId WHERE pf.productInfoId = :productInfoId"));
        QSqlQuery &features = featureStatement.query();
        features.bindValue(QStringLiteral(":productInfoId"), rowId);
        if (featureStatement.isPrepared() && features.exec()) {
            while (features.next()) {
                // Column 4 is c.id from the LEFT JOIN. It is NULL when the feature's contentId has
                // no content row, for example after that content row was removed, and such a
                // feature is skipped.
                if (features.isNull(4))
                    continue;
                StoredDescription::Feature feature;
                // The path is joined but not checked here; file checks happen afterwards in
                // stored.checkFiles().
                feature.videoFile = joinPath(contentDir, features.value(5).toString());
                feature.icon = iconPath(features.value(2).toString());
                feature.feature.name = features.value(0).toString().toStdString();
                feature.feature.description = features.value(1).toString().toStdString();
                feature.feature.icon = feature.icon.toStdString();
                feature.feature.videoFile = feature.videoFile.toStdString();
                feature.feature.featureContentId = features.value(3).toInt();
                stored.features.push_back(feature);
            }
        } else {
            logQueryFailure("productInfo[herofeatures] query failed", features);
            complete = false;
        }
    }

    // Every logo of the product with its window in whole wall-clock
    // seconds; which are on is decided at each answer.
    static const QString logoSql =
        QStringLiteral("SELECT l.start, l.finish, l.specialOffer, l.source, NOT l.specialOffer, ")
        + SqlHelpers::sqlSeconds(QStringLiteral("l.start")) + QStringLiteral(", ")
        + SqlHelpers::sqlSeconds(QStringLiteral("l.finish"))
        + QStringLiteral(" FROM logos l WHERE l.showcaseCode = :showcaseCode AND l.productCode = :productCode");
    // The logo rows carry their window in seconds and the NOT specialOffer flag, so each answer
    // can decide which logos are on without querying again. A failure here returns false without
    // setting failed, so the description is answered but not kept.
    StoreStatement logoStatement(logoSql);
    QSqlQuery &logos = logoStatement.query();
    logos.bindValue(QStringLiteral(":showcaseCode"), boundText(showcase));
    logos.bindValue(QStringLiteral(":productCode"), boundText(logoProduct));
    if (!logoStatement.isPrepared() || !logos.exec()) {
        logQueryFailure("activeLogos query failed", logos);
        return false;
    }
    const QString logoDir = store.logosDirectoryForReading();
    while (logos.next()) {
        StoredDescription::Logo logo;
        logo.logo.start = logos.value(0).toString().toStdString();
        logo.logo.finish = logos.value(1).toString().toStdString();
        logo.logo.specialOffer = logos.value(2).toBool();
        // Not downloaded yet: the directory itself, which is no file.
        logo.path = joinPath(logoDir, logos.value(3).toString());
        // The same path is also handed on as a file URL.
        logo.url = QUrl::fromLocalFile(logo.path).toString().toStdString();
        logo.notSpecialOffer = logos.value(4);
        logo.startSeconds = logos.value(5);
        logo.finishSeconds = logos.value(6);
        stored.logos.push_back(logo);
    }
    // True only when the property, feature and logo queries all ran. A missing productInfo row
    // still counts as complete.
    return complete;
}

// The RPC workers answer getInfo for one product over and over.
thread_local KeptRead<StoredDescription> t_keptDescription;

} // namespace

// Answers from the thread's kept description when the key matches. Otherwise it reads, checks the
// files and keeps the result only when every query ran; an incomplete read drops whatever was
// kept.
kivara::ProductInfo DataManagerPrivate::productInfo(const QString &productCode) const
{
    const QString showcase = showcaseCode();
    const QString logoProduct = this->logoProduct(productCode);
    // The key has four parts: the showcase, the product as asked, the resolved logo product and
    // the data home. An empty product code therefore resolves to the current product's logos, and
    // a changed data home misses the kept entry.
    const QStringList key{showcase, productCode, logoProduct, dataHomeDirectory()};
    if (const StoredDescription *kept = t_keptDescription.find(key))
        return kept->answer();

    // ReadStart is created before the read opens and is handed to keep() along with the result.
    const KeptReads::ReadStart readStart;
    StoreRead read;
    StoredDescription stored;
    const bool complete = readDescription(*this, showcase, productCode, logoProduct, stored);
    stored.checkFiles();
    if (complete)
        t_keptDescription.keep(key, readStart, stored);
    else
        t_keptDescription.drop();
    return stored.answer();
}

// True when the current showcase holds at least one productInfo row for the current product. A
// failed query counts as none.
bool DataManagerPrivate::hasProductInfo() const
{
    StoreRead read;
    StoreStatement statement(QStringLiteral(
        "SELECT count(*) FROM productInfo WHERE showcaseCode = :showcaseCode AND productCode = :productCode"));
    QSqlQuery &query = statement.query();
    query.bindValue(QStringLiteral(":showcaseCode"), boundText(showcaseCode()));
    query.bindValue(QStringLiteral(":productCode"), boundText(productCode()));
    if (!statement.isPrepared() || !query.exec()) {
        logQueryFailure("hasProductInfo query failed", query);
        return false;
    }
    return query.next() && query.value(0).toInt() > 0;
}

// ---- Groups ---------------------------------------------------------------

void DataManagerPrivate::setGroup(const kivara::Group &group)
{
    // Each call inserts a new groupp row. Members other than the current product are stored linked
    // to it, and then the current product's newest row is linked with its position in the list.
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
        // For example, products [X, CUR, Y] with CUR as the current product store X with order 0
        // and Y with order 2, and link CUR with position 1. When the current product is not in the
        // list, it is linked at position 0.
        for (int i = 0; i < int(group.products.size()); ++i) {
            const kivara::ProductInfo &entry = group.products.at(i);
            if (QString::fromStdString(entry.productCode) == current)
                position = i;
            else
                setProductInfo(entry, groupId, i);
        }

        QSqlQuery link(transaction.database());
        // The newest row is picked the same way readDescription picks it, but across every
        // showcase, since the subquery has no showcaseCode condition.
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

// Finds the group of the current product's newest row in the current showcase. It then lists the
// group's members by orderInGroup, with id breaking ties, and assembles each one through
// productInfo() in the current showcase. Any failed query returns the group as far as it was
// filled.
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
    // The codes are gathered and this query finished before productInfo() runs its own reads for
    // each member.
    members.finish();

    for (const QString &code : codes)
        result.products.push_back(productInfo(code));
    return result;
}

// True when any row of the current showcase and product is linked to a group with a positive id.
// Unlike group(), it does not limit itself to the newest row, so an older linked row also counts.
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
