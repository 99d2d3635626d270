#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <memory>

// The few facts of a bearer configuration that the bearer back end acts on.
struct BearerConfiguration
{
    // Same values as the platform's configuration state flags.
    enum StateFlag {
        Undefined = 0x1,
        Defined = 0x2,
        Discovered = 0x6,
        Active = 0xe,
    };

    QString name;
    QString identifier;
    int state = 0;
    bool valid = false;
    bool ethernet = false;
};

// One platform session on a configuration. It lives on the thread of the
// back end that created it and is only ever touched there.
class BearerSession : public QObject
{
    Q_OBJECT

public:
    // Same values as the platform's session states.
    enum State {
        Invalid = 0,
        NotAvailable,
        Connecting,
        Connected,
        Closing,
        Disconnected,
        Roaming,
    };

    using QObject::QObject;

    virtual BearerConfiguration configuration() const = 0;
    virtual void open() = 0;
    virtual bool isOpen() const = 0;
    virtual void close() = 0;
    // Brings the interface down.
    virtual void stop() = 0;
    virtual int state() const = 0;
    virtual int error() const = 0;
    virtual QString errorString() const = 0;
    virtual bool interfaceValid() const = 0;
    virtual QString interfaceHardwareAddress() const = 0;

Q_SIGNALS:
    void opened();
    void stateChanged();
};

// The platform's bearer management as the bearer back end uses it: the list
// of configurations and the sessions on them. The real one sits over Qt's
// bearer classes; tests drive the back end with a fake.
class BearerPlatform
{
public:
    virtual ~BearerPlatform() = default;

    virtual bool canStartAndStopInterfaces() = 0;
    virtual QList<BearerConfiguration> allConfigurations() = 0;
    // A new session without parent; the caller disposes of it.
    virtual BearerSession *createSession(const BearerConfiguration &configuration) = 0;
};

// The platform layer over Qt's bearer management.
std::unique_ptr<BearerPlatform> createQtBearerPlatform();
