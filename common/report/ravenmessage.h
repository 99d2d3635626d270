#pragma once

#include <QJsonObject>
#include <QMap>
#include <QMetaType>
#include <QPair>
#include <QString>

#include <exception>

class Raven;

// One error report being built. It is a plain value so that it can be made
// on any thread and copied through a queued signal to the client's thread.
//
// The culprit names the source file by a fixed short name (not __FILE__,
// which depends on where the code was built) and the function:
//
//   qapp_raven(Raven::Error, Raven::locationInfo("kivodapplication", "exec", __LINE__))
//       << "text" << Raven::send;
class RavenMessage
{
public:
    RavenMessage() = default;

    RavenMessage &operator<<(const QString &text);
    // Call inside the handler that caught the exception: the type and the
    // call stack are taken from the exception being handled.
    RavenMessage &operator<<(const std::exception &exception);
    // A tag of this report only; the client's default tags stay unchanged.
    RavenMessage &operator<<(const QPair<QString, QString> &tag);
    RavenMessage &operator<<(RavenMessage &(*manipulator)(RavenMessage &));

    QJsonObject event() const { return m_event; }
    QJsonObject tags() const { return tagsObject(m_tags); }
    // Null for a report made while no client existed; such a report is dropped.
    Raven *client() const { return m_client; }

    // Tags as the event carries them.
    static QJsonObject tagsObject(const QMap<QString, QString> &tags);

private:
    friend class Raven;

    QJsonObject m_event;
    // Not a QJsonObject: its storage keeps every replaced value.
    QMap<QString, QString> m_tags;
    Raven *m_client = nullptr;
};

Q_DECLARE_METATYPE(RavenMessage)
