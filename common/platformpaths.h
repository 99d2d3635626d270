#pragma once

#include <QString>

// Fixed system paths ("/etc/fstab", "/sys/...", "/storage/...") go through
// here so that a test can point the whole tree at a fixture directory with
// the environment variable KIVOD_ROOT.
namespace PlatformPaths {

// The path under KIVOD_ROOT when it is set, else the path itself.
QString resolve(const QString &systemPath);

} // namespace PlatformPaths
