#pragma once

#include <QString>

// What the benchmark's daemon serves: one product card with its property
// icons, the product's vendor logos and a playlist of videos, all with their
// files in place, as after a finished update.
struct StoreSeed
{
    int propertyCount = 5;
    int logoCount = 2;
    int contentCount = 50;
    QString productCode = QStringLiteral("BENCH-PRODUCT");
    QString showcaseCode = QStringLiteral("BENCH-SHOWCASE");
};

// Writes "data.sqlite" (migrated by the store's own migrations, then
// filled), the Content, Logos and Icons files in dataHome, and the identity
// codes into the daemon's settings file below configHome. False, with a
// line on standard error, when anything cannot be written.
bool seedStore(const QString &dataHome, const QString &configHome, const StoreSeed &seed);
