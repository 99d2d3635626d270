/*
 * Prefixes a system path with KIVOD_ROOT when set, cleaning the join; else returns it unchanged.
 */
#include "common/platformpaths.h"

#include <QDir>

namespace PlatformPaths {

QString resolve(const QString &systemPath)
{
    const QString root = qEnvironmentVariable("KIVOD_ROOT");
    if (root.isEmpty())
        return systemPath;
    return QDir::cleanPath(root + QLatin1Char('/') + systemPath);
}

} // namespace PlatformPaths
