/*
 * Reads a server date-time text as an ISO QDateTime, optionally dropping everything from its first
 * plus.
 */
#include "store/serverdatetime.h"

#include <QString>

QDateTime parseServerDateTime(const std::string &text, bool cutAtPlus)
{
    QString value = QString::fromStdString(text);
    if (cutAtPlus) {
        // No plus leaves the text whole.
        const int plus = value.indexOf(QLatin1Char('+'));
        if (plus >= 0)
            value.truncate(plus);
    }
    return QDateTime::fromString(value, Qt::ISODate);
}
