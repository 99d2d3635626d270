#include "syncmodel/servercode.h"

namespace ServerCode {

bool isDotSegment(const QString &code)
{
    return code == QLatin1String(".") || code == QLatin1String("..");
}

bool isUsable(const QString &code)
{
    const QString trimmed = code.trimmed();
    return !trimmed.isEmpty() && !isDotSegment(trimmed);
}

} // namespace ServerCode
