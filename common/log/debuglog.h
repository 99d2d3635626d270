#pragma once

#include <QLoggingCategory>

// The category of qDebug() and its kin, for qCDebug(defaultLogCategory).
//
// qDebug() formats its whole message before Qt asks whether debug lines are
// wanted at all; qCDebug asks first. The frequent RPC calls log through it,
// so that with debug lines off (the "isDebug" setting) they cost nothing.
// The lines keep the category "default".
inline const QLoggingCategory &defaultLogCategory()
{
    return *QLoggingCategory::defaultCategory();
}
