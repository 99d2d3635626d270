#pragma once

#include "common/settings/settingkeys.h"

#include <QDateTime>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QVector>

#include <initializer_list>
#include <utility>

class QSettings;

// Keys to set and keys to remove in a settings file, saved together
// (SettingsFile::save): a file takes all of them or none. A key set or
// removed again keeps its place and takes the later value.
class SettingsChange
{
public:
    SettingsChange() = default;
    // Sets each of `values`, in their order.
    SettingsChange(const QVariantMap &values); // NOLINT: a map reads as the keys it sets
    SettingsChange(std::initializer_list<std::pair<QString, QVariant>> values);

    SettingsChange &set(const QString &key, const QVariant &value);
    template <typename T>
    SettingsChange &set(const SettingKey<T> &key, const typename SettingKey<T>::Type &value)
    {
        return set(key.key(), QVariant::fromValue(value));
    }
    // The key's text form; an invalid date-time is kept as empty text.
    SettingsChange &set(const DateTimeSettingKey &key, const QDateTime &time);

    SettingsChange &remove(const QString &key);
    template <typename Key>
    SettingsChange &remove(const Key &key)
    {
        return remove(key.key());
    }

    // The changes of `later` after these.
    void merge(const SettingsChange &later);

    bool isEmpty() const { return m_entries.isEmpty(); }
    QStringList keys() const;
    // Whether the change sets or removes `key`, and what a read of it gives
    // then: its value, or `defaultValue` for a key removed.
    bool touches(const QString &key) const;
    QVariant valueOf(const QString &key, const QVariant &defaultValue) const;
    bool removes(const QString &key) const;

    // Sets and removes the keys in `settings`, in their order.
    void applyTo(QSettings &settings) const;
    // Whether `settings` already reads as the change leaves it.
    bool isDoneIn(const QSettings &settings) const;

    // Whether a value read back from the file is the one written: alike in
    // the form Qt's INI format keeps it (SettingValueForm; text for a number
    // or a flag).
    static bool readsTheSame(const QVariant &written, const QVariant &read);

private:
    struct Entry
    {
        QString key;
        QVariant value;
        bool removed = false;
    };

    const Entry *find(const QString &key) const;
    void put(const Entry &entry);

    QVector<Entry> m_entries;
};
