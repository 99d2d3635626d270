#pragma once

// A platform bearer management of the test's own for the bearer back end of
// the connectivity: one known Wi-Fi configuration whose sessions open a set
// time after they are asked to, and a count of the sessions brought down.
//
//   FakeBearer bearer;                 // "shop-wifi", opens after 0 ms
//   bearer.openAfterMs = 800;
//   FakeBearer::Install install(bearer, env);   // before the first manager
//   ... a ConnectivityManager made now uses it ...

#include "connectivity/bearerplatform.h"
#include "connectivity/connectivitymanagerprivate.h"
#include "tests/support/testenvironment.h"

#include <QTimer>

#include <atomic>
#include <memory>

struct FakeBearer
{
    BearerConfiguration configuration{QStringLiteral("shop-wifi"), QStringLiteral("id-shop-wifi"),
                                      BearerConfiguration::Discovered, true, false};
    std::atomic<int> openAfterMs{0};
    std::atomic<int> opened{0};
    std::atomic<int> closed{0};

    class Session : public BearerSession
    {
    public:
        Session(FakeBearer &bearer, const BearerConfiguration &configuration)
            : m_bearer(bearer), m_configuration(configuration)
        {
        }

        BearerConfiguration configuration() const override { return m_configuration; }
        void open() override
        {
            QTimer::singleShot(m_bearer.openAfterMs.load(), this, [this] {
                m_state = Connected;
                ++m_bearer.opened;
                emit opened();
                emit stateChanged();
            });
        }
        bool isOpen() const override { return m_state == Connected; }
        void close() override
        {
            if (m_state == Connected)
                ++m_bearer.closed;
            m_state = Disconnected;
        }
        void stop() override {}
        int state() const override { return m_state; }
        int error() const override { return 0; }
        QString errorString() const override { return QString(); }
        bool interfaceValid() const override { return isOpen(); }
        QString interfaceHardwareAddress() const override { return QStringLiteral("02:00:00:00:00:07"); }

    private:
        FakeBearer &m_bearer;
        BearerConfiguration m_configuration;
        int m_state = Disconnected;
    };

    class Platform : public BearerPlatform
    {
    public:
        explicit Platform(FakeBearer &bearer) : m_bearer(bearer) {}
        bool canStartAndStopInterfaces() override { return true; }
        QList<BearerConfiguration> allConfigurations() override { return {m_bearer.configuration}; }
        BearerSession *createSession(const BearerConfiguration &configuration) override
        {
            return new Session(m_bearer, configuration);
        }

    private:
        FakeBearer &m_bearer;
    };

    // Back ends made while it exists use the bearer back end over `bearer`.
    class Install
    {
    public:
        Install(FakeBearer &bearer, TestEnvironment &env)
        {
            env.setEnv("KIVOD_CONNECTIVITY", QStringLiteral("bearer"));
            ConnectivityManagerPrivate::setBearerPlatformFactory(
                    [&bearer] { return std::make_unique<Platform>(bearer); });
        }
        ~Install() { ConnectivityManagerPrivate::setBearerPlatformFactory({}); }
    };
};
