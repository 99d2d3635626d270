#include "store/storeddescription.h"

#include "common/clock.h"
#include "common/log/debuglog.h"
#include "store/sqlhelpers.h"

#include <QDebug>
#include <QFileInfo>

bool StoredDescription::Logo::alwaysShown() const
{
    // NULL on either side of the OR counts as not true.
    return !notSpecialOffer.isNull() && notSpecialOffer.toLongLong() != 0;
}

bool StoredDescription::Logo::shownAt(qint64 nowSeconds) const
{
    return alwaysShown()
           || (!startSeconds.isNull() && !finishSeconds.isNull() && startSeconds.toLongLong() <= nowSeconds
               && nowSeconds <= finishSeconds.toLongLong());
}

void StoredDescription::checkFiles()
{
    for (Feature &stored : features) {
        // A feature is shown only with its video and its icon at hand.
        stored.filesPresent =
            QFileInfo::exists(stored.videoFile) && !stored.icon.isEmpty() && QFileInfo::exists(stored.icon);
    }
    // A row whose image is not downloaded yet names the Logos directory.
    for (Logo &stored : logos)
        stored.filePresent = QFileInfo(stored.path).isFile();
}

kivara::ProductInfo StoredDescription::answer() const
{
    if (failed)
        return kivara::ProductInfo();
    // No description yet (before the first run, or for a product code the
    // server has not answered for) is no fault: the default struct says so.
    if (!found)
        qCDebug(defaultLogCategory) << "productInfo: no product information is stored yet";
    kivara::ProductInfo result = info;
    for (const Feature &stored : features) {
        if (stored.filesPresent)
            result.features.push_back(stored.feature);
    }

    bool haveNow = false;
    qint64 nowSeconds = 0;
    for (const Logo &stored : logos) {
        if (!stored.alwaysShown()) {
            // The clock is read only for a special offer, once per answer.
            if (!haveNow) {
                nowSeconds = SqlHelpers::wallClockSeconds(Clock::now());
                haveNow = true;
            }
            if (!stored.shownAt(nowSeconds))
                continue;
        }
        if (!stored.filePresent)
            continue;
        qCDebug(defaultLogCategory) << "LOGO" << QString::fromStdString(stored.url);
        kivara::Logo logo = stored.logo;
        logo.source = stored.url;
        if (logo.specialOffer)
            result.specialOfferLogos.push_back(logo);
        else
            result.vendorLogos.push_back(logo);
    }
    return result;
}
