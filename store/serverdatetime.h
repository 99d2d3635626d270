#pragma once

#include <QDateTime>

#include <string>

// A date-time text of the management server (ISO 8601) as a QDateTime. With
// cutAtPlus the text is read only up to its first "+", so that a positive
// zone offset is dropped and the wall-clock time is taken as local time. A
// text without offset gives local time; an unreadable one an invalid value.
QDateTime parseServerDateTime(const std::string &text, bool cutAtPlus);
