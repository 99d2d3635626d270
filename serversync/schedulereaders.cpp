#include "serversync/replyreaders.h"

#include "common/clock.h"
#include "serversync/jsonnumbers.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>

#include <cmath>
#include <optional>

namespace {

// Offsets of the world's zones in whole hours: -12 (Baker Island) to +14
// (Line Islands); +13 and +14 are real Pacific zones.
constexpr qint16 kMinTimezone = -12;
constexpr qint16 kMaxTimezone = 14;

// Slot times are kept as ISO 8601 texts, which know only the years 1 to
// 9999; and Qt's local-time arithmetic overflows near the ends of the 64-bit
// millisecond range. Seconds since the epoch of 0001-01-01T00:00:00Z and
// 9999-12-31T23:59:59Z.
constexpr qint64 kFirstSlotSecond = -62135596800LL;
constexpr qint64 kLastSlotSecond = 253402300799LL;

QJsonObject productInfoObject(const QJsonDocument &document)
{
    return document.object().value(QLatin1String("product_info")).toObject();
}

// Hours east of UTC that the server sends, when usable.
std::optional<qint16> sentTimezone(const QJsonValue &value)
{
    const std::optional<qint32> hours = JsonNumbers::toInt32(value);
    if (!hours || *hours < kMinTimezone || *hours > kMaxTimezone)
        return std::nullopt;
    return static_cast<qint16>(*hours);
}

// The showcase's offset from UTC in whole hours, from the server's UTC clock
// and the local time the server supposes for the showcase.
qint16 workOutTimezone(const QJsonObject &productInfo, const QString &supposedLocalNow)
{
    qInfo() << "No timezone passed - trying to calculate timezone";
    const QJsonValue serverTimeValue = productInfo.value(QLatin1String("server_time_utc"));
    if (serverTimeValue.isUndefined() || serverTimeValue.isNull())
        return ShowcaseInfo::NoTimezone;

    // The offset is the supposed local wall-clock time minus the server's
    // UTC clock, both free of the device's own zone (which would otherwise
    // creep into the result): the supposed local time counts as written,
    // whatever zone suffix it carries; the server's clock counts as UTC, and
    // is moved to UTC when it names an offset.
    const QDateTime serverTime = QDateTime::fromString(serverTimeValue.toString(), Qt::ISODate);
    const QDateTime serverUtc = serverTime.timeSpec() == Qt::LocalTime ? serverTime : serverTime.toUTC();
    const QDateTime server(serverUtc.date(), serverUtc.time(), Qt::UTC);
    const QDateTime clientTime = QDateTime::fromString(supposedLocalNow, Qt::ISODate);
    const QDateTime client(clientTime.date(), clientTime.time(), Qt::UTC);
    qDebug() << "Local DateTime: server " << server << " : client " << client;
    if (!server.isValid() || !client.isValid())
        return ShowcaseInfo::NoTimezone;

    const qint64 seconds = server.msecsTo(client) / 1000;
    // Halves go away from zero. Compared as a float: a nonsense difference
    // of years must not be cast into an integer first.
    const float hours = std::round(static_cast<float>(seconds) / 3600.0f);
    if (hours < kMinTimezone || hours > kMaxTimezone)
        return ShowcaseInfo::NoTimezone;
    return static_cast<qint16>(hours);
}

// The slot time of an offset from the base time, or nothing when it lies
// outside the times a slot can hold.
QDateTime slotTime(qint64 base, qint64 offset)
{
    qint64 seconds = 0;
    if (__builtin_add_overflow(base, offset, &seconds) || seconds < kFirstSlotSecond || seconds > kLastSlotSecond)
        return QDateTime();
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(seconds * 1000, Qt::LocalTime);
    // The local date may lie a day beyond the UTC one.
    const int year = time.date().year();
    if (year < 1 || year > 9999)
        return QDateTime();
    return time;
}

} // namespace

ShowcaseInfo parse_showcase_info(const QJsonDocument &document)
{
    ShowcaseInfo info;
    const QJsonObject productInfo = productInfoObject(document);
    const QJsonValue value = productInfo.value(QLatin1String("showcase_info"));
    if (value.isUndefined()) {
        qWarning() << "parse_showcase_info() -> 'showcase_info' is undefined";
        return info;
    }
    if (value.isNull()) {
        qDebug() << "parse_showcase_info() -> 'showcase_info' is null";
        return info;
    }
    if (!value.isObject()) {
        qWarning() << "parse_showcase_info() -> 'showcase_info' is not an object";
        return info;
    }
    const QJsonObject showcase = value.toObject();

    const QString supposedLocalNow = showcase.value(QLatin1String("supposed_local_now")).toString();
    info.setLocalTime(supposedLocalNow);

    const std::optional<qint16> timezone = sentTimezone(showcase.value(QLatin1String("timezone")));
    info.setTimezone(timezone ? *timezone : workOutTimezone(productInfo, supposedLocalNow));

    const QJsonValue action = showcase.value(QLatin1String("action"));
    if (action.isNull())
        return info;
    info.setAction(JsonNumbers::toInt32(action).value_or(-1));
    const QJsonValue actionTime = showcase.value(QLatin1String("action_time"));
    if (actionTime.isString())
        info.setActionTime(actionTime.toString());
    return info;
}

QList<UpdateSlot> parse_update_slots_info(const QJsonDocument &document, const ShowcaseInfo &showcaseInfo)
{
    // The server's schedule is in the device's own local time, whatever the
    // showcase's time zone says.
    Q_UNUSED(showcaseInfo)
    QList<UpdateSlot> result;
    const QJsonValue value = productInfoObject(document).value(QLatin1String("update_schedule"));
    if (!value.isObject()) {
        qWarning() << "parse_update_slots_info() -> 'update_schedule' is null,undefined or not an object.";
        return result;
    }
    const QJsonObject schedule = value.toObject();

    const std::optional<qint64> timestamp = JsonNumbers::toRoundedInt64(schedule.value(QLatin1String("timestamp")));
    const qint64 utcOffset = Clock::now().offsetFromUtc();
    qint64 base = 0;
    if (!timestamp || __builtin_sub_overflow(*timestamp, utcOffset, &base)) {
        qWarning() << "parse_update_slots_info() -> 'timestamp' cannot be converted to long";
        return result;
    }

    int group = 1;
    const QJsonValue metadata = schedule.value(QLatin1String("metadata"));
    if (metadata.isArray())
        parse_update_slots_array(result, metadata.toArray(), UpdateSlot::Meta, base, group);
    else
        qWarning() << "parse_update_slots_info() -> 'metadata' is null or not an array";
    const QJsonValue content = schedule.value(QLatin1String("content"));
    if (content.isArray())
        parse_update_slots_array(result, content.toArray(), UpdateSlot::Full, base, group);
    else
        qWarning() << "parse_update_slots_info() -> 'content' is null or not an array";
    return result;
}

void parse_update_slots_array(QList<UpdateSlot> &list, const QJsonArray &array, UpdateSlot::Type type,
                              qint64 base, int &group)
{
    if (array.isEmpty()) {
        qWarning() << "parse_update_slots_array() -> array for " << type << " is empty";
        return;
    }
    for (int i = 0; i < array.size(); ++i) {
        const QJsonValue element = array.at(i);
        if (!element.isArray()) {
            qWarning() << "parse_update_slots_array() -> element for type " << type << " at group " << i
                       << " is null or invalid";
            continue;
        }
        const QJsonArray offsets = element.toArray();
        if (offsets.isEmpty())
            continue;
        ++group;
        for (const QJsonValue &offsetValue : offsets) {
            const qint64 offset = JsonNumbers::toRoundedInt64(offsetValue).value_or(0);
            if (offset == 0) {
                qWarning() << "parse_update_slots_array() -> unable to parse time delta from " << offset
                           << ". Value: " << offsetValue << " | " << int(offsetValue.type());
                continue;
            }
            const UpdateSlot slot(slotTime(base, offset), type, group, -1);
            if (slot.isValid())
                list.append(slot);
            else
                qWarning() << "parse_update_slots_array() -> invalid update slot constructed for type " << type
                           << " at group " << i;
        }
    }
}
