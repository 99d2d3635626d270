#pragma once

#include <QDateTime>
#include <QString>
#include <QtGlobal>

// One point in time at which an update run is to start, with the kind of run
// and the set of slots it belongs to. A plain value: the scheduler stores
// slots in the table "updateSlots" and keeps the next one in the settings
// under "nextUpdateSlot" in the text form of toString().
//
// A slot built with the four-argument constructor is either valid or the
// invalid slot (null date-time, type Invalid, group -2); only the id
// survives the replacement.
class UpdateSlot
{
public:
    enum Type : qint32 {
        Invalid = -1,
        Full = 0, // product information, logos, icons and content files
        Meta = 1  // no content files are downloaded
    };

    // Group numbers of the slots the daemon makes itself; 1 and above are the
    // groups of the server's schedule.
    static constexpr int ManualGroup = -1;
    static constexpr int UrgentGroup = 0;
    static constexpr int InvalidGroup = -2;

    UpdateSlot();
    UpdateSlot(const QDateTime &datetime, Type type, int group, int id);

    QDateTime datetime() const { return m_datetime; }
    Type type() const { return m_type; }
    int group() const { return m_group; }
    int id() const { return m_id; }

    // Plain stores: they do not make the slot valid or invalid again.
    void setDatetime(const QDateTime &datetime) { m_datetime = datetime; }
    void setType(const Type &type) { m_type = type; }
    void setGroup(int group) { m_group = group; }

    bool isValid() const;
    bool isUrgent() const { return m_group == UrgentGroup; }
    bool isManual() const { return m_group == ManualGroup; }

    // "manual", "urgent", "scheduled" or "invalid"; the short form is the
    // first letter, which the server receives as the cause of an update.
    QString groupTypeMarker(bool shortForm) const;

    static QString typeToString(Type type);
    // Exactly "full" or "meta" after trimming; anything else is Invalid.
    static Type typeFromString(const QString &text);

    // "<ISO date-time>_<type>_<group>_<short marker>", e.g.
    // "2019-09-24T10:15:00_full_-1_m". The id and milliseconds are left out.
    QString toString() const;
    // The same parts joined by blanks, with the long marker, for log lines.
    QString toReadableString() const;
    // Reads toString()'s form; the marker is ignored, the kind of slot
    // follows from the group number.
    static UpdateSlot fromString(const QString &text);

private:
    QString dateTimeText() const;

    QDateTime m_datetime;
    Type m_type = Invalid;
    int m_group = InvalidGroup;
    int m_id = -1;
};
