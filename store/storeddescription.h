#pragma once

#include "schema/kivara_types.h"

#include <QDateTime>
#include <QString>
#include <QVariant>

#include <vector>

// What the database holds for one product description, as productInfo()
// reads it: the description's texts and properties, the hero features that
// have a content row, and every logo of the product with its window. What
// the answer takes from the file system and the clock is left open: which
// features have their video and icon at hand, which logos have their image
// and which special offers are on now (by the store's clock, Clock::now()).
// checkFiles() settles the files when the description is read, answer() the
// clock at the time of each answer, so the same stored description may
// answer many calls.
struct StoredDescription
{
    struct Feature
    {
        kivara::ProductFeature feature;
        QString videoFile;
        // Empty for a feature without an icon, which is never shown.
        QString icon;
        // Both files were there at the last checkFiles().
        bool filesPresent = false;
    };

    struct Logo
    {
        kivara::Logo logo;
        // The image file and its file URL.
        QString path;
        std::string url;
        // The image was there at the last checkFiles().
        bool filePresent = false;
        // SQL's truth of "NOT specialOffer" and the window's ends in whole
        // wall-clock seconds; null where SQL gives NULL (an end that is
        // missing or cannot be read).
        QVariant notSpecialOffer;
        QVariant startSeconds;
        QVariant finishSeconds;

        // As SQL's "NOT specialOffer OR (start <= now AND now <= finish)"
        // takes the row: shown whatever the time, or shown at that second.
        bool alwaysShown() const;
        bool shownAt(qint64 nowSeconds) const;
    };

    // Whether the description has a row; without one the answer is the
    // default struct with the logos.
    bool found = false;
    // Whether the description could not be read at all; the answer is then
    // the default struct alone.
    bool failed = false;
    kivara::ProductInfo info;
    std::vector<Feature> features;
    std::vector<Logo> logos;

    void checkFiles();
    kivara::ProductInfo answer() const;
};
