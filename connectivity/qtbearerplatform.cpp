/*
 * Adapts Qt's bearer management to the BearerPlatform and BearerSession interfaces that the
 * connectivity back end uses. QtBearerPlatform lists the manager's configurations, converted by
 * fromQt into plain BearerConfiguration values. It creates a QtBearerSession for one of them by
 * its identifier. The session wraps a QNetworkSession and passes on its opened and stateChanged
 * signals, with its state and error as plain ints.
 */
#include "connectivity/bearerplatform.h"

#include <QNetworkInterface>

// Qt marks its bearer management deprecated, but it is still the platform's
// way to start and stop the Wi-Fi interface here.
QT_WARNING_PUSH
QT_WARNING_DISABLE_DEPRECATED

#include <QNetworkConfiguration>
#include <QNetworkConfigurationManager>
#include <QNetworkSession>

namespace {

BearerConfiguration fromQt(const QNetworkConfiguration &configuration)
{
    BearerConfiguration result;
    result.name = configuration.name();
    result.identifier = configuration.identifier();
    // The state is passed as a plain int; the back end compares it with
    // BearerConfiguration::Active.
    result.state = int(configuration.state());
    result.valid = configuration.isValid();
    // The back end reads this flag to leave Ethernet sessions running when it drops them.
    result.ethernet = configuration.bearerType() == QNetworkConfiguration::BearerEthernet;
    return result;
}

class QtBearerSession : public BearerSession
{
public:
    explicit QtBearerSession(const QNetworkConfiguration &configuration)
        : m_session(new QNetworkSession(configuration, this))
    {
        // Signal-to-signal connections, so the back end listens only on the wrapper.
        connect(m_session, &QNetworkSession::opened, this, &BearerSession::opened);
        connect(m_session, &QNetworkSession::stateChanged, this, &BearerSession::stateChanged);
    }

    BearerConfiguration configuration() const override { return fromQt(m_session->configuration()); }
    void open() override { m_session->open(); }
    bool isOpen() const override { return m_session->isOpen(); }
    void close() override { m_session->close(); }
    void stop() override { m_session->stop(); }
    int state() const override { return int(m_session->state()); }
    int error() const override { return int(m_session->error()); }
    QString errorString() const override { return m_session->errorString(); }
    bool interfaceValid() const override { return m_session->interface().isValid(); }
    QString interfaceHardwareAddress() const override
    {
        return m_session->interface().hardwareAddress();
    }

private:
    QNetworkSession *m_session;
};

class QtBearerPlatform : public BearerPlatform
{
public:
    bool canStartAndStopInterfaces() override
    {
        return m_manager.capabilities().testFlag(QNetworkConfigurationManager::CanStartAndStopInterfaces);
    }

    QList<BearerConfiguration> allConfigurations() override
    {
        QList<BearerConfiguration> result;
        const QList<QNetworkConfiguration> configurations = m_manager.allConfigurations();
        for (const QNetworkConfiguration &configuration : configurations)
            result.append(fromQt(configuration));
        return result;
    }

    BearerSession *createSession(const BearerConfiguration &configuration) override
    {
        // The Qt configuration is looked up again by identifier, so the session uses the manager's
        // current copy; the caller takes the new object.
        return new QtBearerSession(m_manager.configurationFromIdentifier(configuration.identifier));
    }

private:
    QNetworkConfigurationManager m_manager;
};

} // namespace

std::unique_ptr<BearerPlatform> createQtBearerPlatform()
{
    return std::make_unique<QtBearerPlatform>();
}

QT_WARNING_POP
