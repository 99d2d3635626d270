#pragma once

#include <QPair>
#include <QString>

#include <functional>

// The product name (first) and version (second) that the application update
// package at `path` carries. Packages of this platform carry neither: both
// texts are empty and the file is not opened, so no package is ever offered.
QPair<QString, QString> getAppUpdateVersion(const QString &path);

namespace AppUpdateVersion {

using Reader = std::function<QPair<QString, QString>(const QString &path)>;

// Puts another reader in place of the platform's (for tests of the offer's
// decision); an empty function restores the platform's reader.
void setReaderForTesting(Reader reader);

} // namespace AppUpdateVersion
