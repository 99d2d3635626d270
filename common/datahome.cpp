/*
 * Resolves the data home from XDG_DATA_HOME, else HOME; an empty variable counts as unset.
 */
#include "common/datahome.h"

#include <QDir>

QString dataHomeDirectory()
{
    const QString xdgDataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdgDataHome.isEmpty())
        return xdgDataHome;
    QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        home = QStringLiteral("/");
    return QDir::cleanPath(home + QStringLiteral("/.local/share"));
}
