/*
 * Builds update slots, checks them and turns them into text and back. The four-argument
 * constructor turns any slot that fails isValid() into the invalid slot. toString() and
 * fromString() share one form joined by underscores. Reading ignores the marker and passes the
 * parsed parts through that same constructor, so unreadable parts give the invalid slot.
 */
#include "syncmodel/updateslot.h"

#include <QDebug>
#include <QStringList>

UpdateSlot::UpdateSlot() = default;

UpdateSlot::UpdateSlot(const QDateTime &datetime, Type type, int group, int id)
    : m_datetime(datetime)
    , m_type(type)
    , m_group(group)
{
    // m_id is assigned after this reset, so the id survives even when the rest becomes the invalid
    // slot.
    if (!isValid()) {
        m_datetime = QDateTime();
        m_type = Invalid;
        m_group = InvalidGroup;
    }
    m_id = id;
}

bool UpdateSlot::isValid() const
{
    // The unsigned cast turns Invalid (-1) into a huge value, so only Full and Meta pass; groups
    // -1 and above pass, -2 fails.
    return m_datetime.isValid() && static_cast<quint32>(m_type) <= 1 && m_group >= ManualGroup;
}

QString UpdateSlot::groupTypeMarker(bool shortForm) const
{
    QString marker;
    if (!isValid())
        marker = QStringLiteral("invalid");
    else if (m_group == ManualGroup)
        marker = QStringLiteral("manual");
    else if (m_group == UrgentGroup)
        marker = QStringLiteral("urgent");
    else
        marker = QStringLiteral("scheduled");
    // The short form is one of "i", "m", "u" or "s".
    return shortForm ? marker.left(1) : marker;
}

QString UpdateSlot::typeToString(Type type)
{
    switch (type) {
    case Full:
        return QStringLiteral("full");
    case Meta:
        return QStringLiteral("meta");
    case Invalid:
        return QStringLiteral("invalid");
    }
    return QStringLiteral("UNKNOWN");
}

UpdateSlot::Type UpdateSlot::typeFromString(const QString &text)
{
    const QString trimmed = text.trimmed();
    if (trimmed == QLatin1String("full"))
        return Full;
    if (trimmed == QLatin1String("meta"))
        return Meta;
    return Invalid;
}

QString UpdateSlot::dateTimeText() const
{
    if (!m_datetime.isValid())
        return QString();
    // Whole seconds: Qt::ISODate leaves the milliseconds out.
    return m_datetime.toString(Qt::ISODate);
}

QString UpdateSlot::toString() const
{
    return QStringList{dateTimeText(), typeToString(m_type), QString::number(m_group), groupTypeMarker(true)}
        .join(QLatin1Char('_'));
}

QString UpdateSlot::toReadableString() const
{
    return QStringList{dateTimeText(), typeToString(m_type), QString::number(m_group), groupTypeMarker(false)}
        .join(QLatin1Char(' '));
}

UpdateSlot UpdateSlot::fromString(const QString &text)
{
    const QString trimmed = text.trimmed();
    // No slot stored (a first start, a cleared setting) is no invalid text:
    // it is read every second, and a warning each time would fill the log.
    if (trimmed.isEmpty())
        return UpdateSlot();
    const QStringList parts = trimmed.split(QLatin1Char('_'), Qt::KeepEmptyParts);
    // Only the date, type and group are required; "2019-09-24T10:15:00_full_-1" without its marker
    // is still read.
    if (parts.size() < 3) {
        qWarning() << "UpdateSlot::fromString() - Invalid string passed - " << trimmed;
        return UpdateSlot();
    }

    bool groupIsNumber = false;
    const int group = parts.at(2).toInt(&groupIsNumber, 10);
    // A group that is not a number gives the invalid slot without a warning.
    if (!groupIsNumber)
        return UpdateSlot();

    // The text carries no id, so the slot gets -1.
    return UpdateSlot(QDateTime::fromString(parts.at(0), Qt::ISODate), typeFromString(parts.at(1)), group, -1);
}
