#pragma once

#include <QJsonValue>
#include <QtGlobal>

#include <optional>

// Conversions of numbers in server documents. JSON numbers arrive as doubles
// (or, from Qt's parser, as 64-bit integers when they are written without a
// fraction and fit): any value outside the target range, fractional where an
// integer is asked for, or not finite, is refused here rather than cast,
// because casting such a double to an integer is undefined.
namespace JsonNumbers {

// A JSON number with an integral value, of any size.
bool isIntegral(const QJsonValue &value);

// A JSON number with an integral value within the signed 32-bit range.
std::optional<qint32> toInt32(const QJsonValue &value);

// A JSON number rounded to the nearest integer (halves upwards, towards
// positive infinity), or a JSON string holding a decimal integer, within the
// signed 64-bit range.
std::optional<qint64> toRoundedInt64(const QJsonValue &value);

} // namespace JsonNumbers
