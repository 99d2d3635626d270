#include "common/settings/settingvalueform.h"

#include <QDataStream>
#include <QIODevice>
#include <QMetaType>

QByteArray SettingValueForm::of(const QVariant &value)
{
    const int type = value.userType();
    switch (type) {
    case QMetaType::UnknownType:
        return QByteArrayLiteral("none");
    // The types Qt's INI format writes as their text, and reads back as
    // text.
    case QMetaType::QString:
    case QMetaType::Bool:
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
        return QByteArrayLiteral("text:") + value.toString().toUtf8();
    case QMetaType::QStringList:
    case QMetaType::QVariantList: {
        const QVariantList items = value.toList();
        if (items.isEmpty())
            return of(QVariant());
        if (items.size() == 1)
            return of(items.first());
        QByteArray form = QByteArrayLiteral("list:") + QByteArray::number(items.size());
        for (const QVariant &item : items) {
            // Each item's length first: no item's form runs into the next.
            const QByteArray itemForm = of(item);
            form += ':' + QByteArray::number(itemForm.size()) + ':' + itemForm;
        }
        return form;
    }
    default:
        break;
    }
    // A type this process cannot save (one of Qt's GUI types, without
    // QtGui) is written by Qt as its type alone; asked here, Qt would say so
    // in a warning at every comparison.
    if (QMetaType::sizeOf(type) == 0)
        return QByteArrayLiteral("type:") + QByteArray::number(type);
    QByteArray bytes;
    QDataStream stream(&bytes, QIODevice::WriteOnly);
    stream.setVersion(QDataStream::Qt_4_0);
    stream << value;
    return QByteArrayLiteral("data:") + bytes;
}
