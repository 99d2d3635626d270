/*
 * Builds the one-line JSON reply the benchmark drivers serve for a screen: a product whose content
 * list is the caller's array and whose other lists are empty, bound to the main screen of showcase
 * 17 under kScreenCode.
 */
#pragma once

// The screen reply that the benchmark drivers serve: one product whose
// content list is given, bound to the drivers' screen of showcase 17.

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLatin1String>
#include <QString>

namespace bench {

// A plain char array, so it is a compile-time constant; it reaches the JSON through QLatin1String.
constexpr char kScreenCode[] = "SCR-BENCH";

// The content array goes into the product as given; an empty array gives a product with no
// content.
inline QByteArray screenAnswer(const QJsonArray &content)
{
    const QJsonObject product{{QStringLiteral("name"), QStringLiteral("Bench")},
                              {QStringLiteral("code"), 42},
                              {QStringLiteral("price"), 1},
                              {QStringLiteral("options"), QJsonArray()},
                              {QStringLiteral("features"), QJsonArray()},
                              {QStringLiteral("content"), content},
                              {QStringLiteral("logos"), QJsonArray()},
                              {QStringLiteral("special_offers"), QJsonArray()},
                              {QStringLiteral("all_content"), QJsonArray()},
                              {QStringLiteral("special_content"), QJsonArray()},
                              {QStringLiteral("commands"), QJsonArray()}};
    const QJsonObject screen{{QStringLiteral("showcase"), 17},
                             {QStringLiteral("code"), QLatin1String(kScreenCode)},
                             {QStringLiteral("type"), QStringLiteral("main")}};
    const QJsonObject document{{QStringLiteral("product_info"), product},
                               {QStringLiteral("binding"), QJsonObject{{QStringLiteral("screen"), screen}}}};
    // Compact output has no spaces or line breaks.
    return QJsonDocument(document).toJson(QJsonDocument::Compact);
}

} // namespace bench
