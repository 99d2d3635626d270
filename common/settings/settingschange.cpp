/*
 * Holds an ordered list of settings entries, each a value to set or a key to remove, with at most
 * one entry per key. Every way in (the constructors, set, remove, merge) goes through put, which
 * replaces a key's existing entry in place, so the key keeps its first position and takes the last
 * value. The readers look entries up by an exact search. applyTo writes the entries to a QSettings
 * in order, and isDoneIn checks whether a QSettings already reads as that write would leave it.
 */
#include "common/settings/settingschange.h"

#include "common/settings/settingvalueform.h"

#include <QSettings>

#include <algorithm>

// A QVariantMap iterates in key order, so the entries come out sorted by key.
SettingsChange::SettingsChange(const QVariantMap &values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        set(it.key(), it.value());
}

SettingsChange::SettingsChange(std::initializer_list<std::pair<QString, QVariant>> values)
{
    for (const auto &value : values)
        set(value.first, value.second);
}

SettingsChange &SettingsChange::set(const QString &key, const QVariant &value)
{
    put({key, value, false});
    return *this;
}

SettingsChange &SettingsChange::set(const DateTimeSettingKey &key, const QDateTime &time)
{
    return set(key.key(), time.isValid() ? time.toLocalTime().toString(key.format) : QString());
}

SettingsChange &SettingsChange::remove(const QString &key)
{
    // The removed flag marks the removal, not the null value, so setting a key to a null QVariant
    // stays a set.
    put({key, QVariant(), true});
    return *this;
}

void SettingsChange::merge(const SettingsChange &later)
{
    // Each of `later`'s entries goes through put. For example, {a=1, b=2} merged with {b removed,
    // c=3} gives {a=1, b removed, c=3}.
    for (const Entry &entry : later.m_entries)
        put(entry);
}

QStringList SettingsChange::keys() const
{
    QStringList keys;
    keys.reserve(m_entries.size());
    for (const Entry &entry : m_entries)
        keys.append(entry.key);
    return keys;
}

bool SettingsChange::touches(const QString &key) const
{
    return find(key) != nullptr;
}

QVariant SettingsChange::valueOf(const QString &key, const QVariant &defaultValue) const
{
    const Entry *entry = find(key);
    // A removed key reads as `defaultValue`, just like an untouched one; touches and removes tell
    // the two apart.
    return !entry || entry->removed ? defaultValue : entry->value;
}

bool SettingsChange::removes(const QString &key) const
{
    const Entry *entry = find(key);
    return entry && entry->removed;
}

void SettingsChange::applyTo(QSettings &settings) const
{
    // Order matters for groups: removing "g" after setting "g/x" drops "g/x" too, but a later set
    // of "g/x" survives the removal.
    for (const Entry &entry : m_entries) {
        if (entry.removed)
            settings.remove(entry.key);
        else
            settings.setValue(entry.key, entry.value);
    }
}

bool SettingsChange::isDoneIn(const QSettings &settings) const
{
    const QStringList stored = settings.allKeys();
    for (const Entry &entry : m_entries) {
        if (entry.removed) {
            // A key removed takes the keys of its group with it.
            const QString group = entry.key + QLatin1Char('/');
            // The removal counts as done only when neither the key nor any key under it as a group
            // is left; a stored "g/x" means the removal of "g" is not done.
            if (settings.contains(entry.key)
                || std::any_of(stored.cbegin(), stored.cend(),
                               [&](const QString &key) { return key.startsWith(group); }))
                return false;
        } else if (!settings.contains(entry.key) || !readsTheSame(entry.value, settings.value(entry.key))) {
            return false;
        }
    }
    // An empty change is always done.
    return true;
}

bool SettingsChange::readsTheSame(const QVariant &written, const QVariant &read)
{
    // Not QVariant's ==: a value may be unequal to itself (a NaN, a type this
    // process cannot load), and one such value in the file would fail every
    // save after it.
    return SettingValueForm::of(written) == SettingValueForm::of(read);
}

const SettingsChange::Entry *SettingsChange::find(const QString &key) const
{
    for (const Entry &entry : m_entries) {
        // The comparison is exact: no slashes are trimmed or merged.
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

void SettingsChange::put(const Entry &entry)
{
    for (Entry &existing : m_entries) {
        if (existing.key == entry.key) {
            existing = entry;
            return;
        }
    }
    // Because of the linear search, building a change costs a number of comparisons that grows
    // with the square of its entries.
    m_entries.append(entry);
}
