#include "syncmodel/servercode.h"

namespace ServerCode {

bool isDotSegment(const QString &code)
{
    return code == QLatin1String(".") || code == QLatin1String("..");
}

bool fitsRequestLine(const QString &code)
{
    // Each UTF-16 unit is at least one byte of UTF-8: a longer text is not
    // converted.
    return code.size() <= kMaxBytes && code.toUtf8().size() <= kMaxBytes;
}

bool isUsable(const QString &code)
{
    const QString trimmed = code.trimmed();
    return !trimmed.isEmpty() && !isDotSegment(trimmed) && fitsRequestLine(code);
}

} // namespace ServerCode
