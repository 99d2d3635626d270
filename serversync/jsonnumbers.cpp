#include "serversync/jsonnumbers.h"

#include <QVariant>

#include <cmath>

namespace {

// 2^63: the first double beyond the signed 64-bit range. The lower end,
// -2^63, is itself representable.
constexpr double kInt64Bound = 9223372036854775808.0;

} // namespace

namespace JsonNumbers {

bool isIntegral(const QJsonValue &value)
{
    if (!value.isDouble())
        return false;
    const double number = value.toDouble();
    return std::isfinite(number) && std::trunc(number) == number;
}

std::optional<qint32> toInt32(const QJsonValue &value)
{
    if (!isIntegral(value))
        return std::nullopt;
    // Every 32-bit value is exact as a double, so the range test on the
    // double decides; a 64-bit integer beyond 2^53 is far outside anyway.
    const double number = value.toDouble();
    if (number < -2147483648.0 || number > 2147483647.0)
        return std::nullopt;
    return static_cast<qint32>(number);
}

std::optional<qint64> toRoundedInt64(const QJsonValue &value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 number = value.toString().toLongLong(&ok, 10);
        return ok ? std::optional<qint64>(number) : std::nullopt;
    }
    if (!value.isDouble())
        return std::nullopt;
    // An integer the parser kept exact is taken as it is, beyond 2^53 too.
    const QVariant exact = value.toVariant();
    if (exact.userType() == QMetaType::LongLong)
        return exact.toLongLong();
    const double number = value.toDouble();
    if (!std::isfinite(number))
        return std::nullopt;
    // floor(x + 0.5) would round 0.49999999999999994 up; the remainder is exact.
    double rounded = std::floor(number);
    if (number - rounded >= 0.5)
        rounded += 1.0;
    if (rounded < -kInt64Bound || rounded >= kInt64Bound)
        return std::nullopt;
    return static_cast<qint64>(rounded);
}

} // namespace JsonNumbers
