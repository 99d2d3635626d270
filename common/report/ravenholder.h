#pragma once

#include <QObject>

#include <atomic>

class Raven;

// Base of the application object that owns the process's error-report
// client; qapp_raven() finds the client through it. The application class
// must name it in Q_INTERFACES(RavenHolder) so that the cast from the
// application instance succeeds.
class RavenHolder
{
public:
    RavenHolder() = default;
    virtual ~RavenHolder();

    RavenHolder(const RavenHolder &) = delete;
    RavenHolder &operator=(const RavenHolder &) = delete;

    // Read from every reporting thread, so the pointer is atomic. The holder
    // never owns the client: clear it when the client is deleted.
    Raven *raven() const { return m_raven.load(); }
    void setRaven(Raven *raven) { m_raven.store(raven); }

    // The holder part of an object, or null when it has none.
    static RavenHolder *of(QObject *object);

private:
    std::atomic<Raven *> m_raven{nullptr};
};

Q_DECLARE_INTERFACE(RavenHolder, "RavenHolder")
