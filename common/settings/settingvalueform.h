#pragma once

#include <QByteArray>
#include <QVariant>

// A value of a settings file in the form in which Qt's INI format keeps it,
// for telling whether a value read back is the one written.
//
// QVariant's == cannot tell that: a value may be unequal to itself. A NaN
// double or float is; so is a value of a type this process cannot load (a
// QColor that a Qt GUI program wrote reads back here, where only QtCore is
// linked, as a QColor without data, which Qt then writes as its type
// alone). Compared so, one such value in the file would fail every later
// save. In this form every value equals itself, and two values are equal
// when Qt keeps them alike: a number, a flag and text as the text Qt writes
// and reads back (an int 5 as "5"); a list as its items, one item as that
// item and none as no value (Qt writes them so); any other type, as Qt
// does, by its bytes in a QDataStream of Qt 4.0's format, which keep a NaN's
// bits and a map's keys and values.
class SettingValueForm
{
public:
    static QByteArray of(const QVariant &value);
};
