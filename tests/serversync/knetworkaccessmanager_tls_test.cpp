// Downloads over https follow redirects, but never one to plain http: an
// actual redirect from a local TLS server, answered on 127.0.0.1.

#include "serversync/knetworkaccessmanager.h"
#include "tests/support/localhttpserver.h"
#include "tests/support/managerundertest.h"
#include "tests/support/testfiles.h"

#include <QMap>
#include <QNetworkReply>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace {

// A self-signed certificate for the address 127.0.0.1 (P-256, valid for a
// century), made for these tests alone.
const char kCertificate[] = R"(-----BEGIN CERTIFICATE-----
MIIBkDCCATagAwIBAgIUcuzuMxtqtKfTjSi6ewP234Yvzg0wCgYIKoZIzj0EAwIw
FDESMBAGA1UEAwwJMTI3LjAuMC4xMCAXDTI2MTIxNTE5MzcwMVoYDzIxMjYxMTIx
MTkzNzAxWjAUMRIwEAYDVQQDDAkxMjcuMC4wLjEwWTATBgcqhkjOPQIBBggqhkjO
PQMBBwNCAARhgBwRhBxfGyB2CNxDQ/fMhuWy1QWOTcNhuTou9auf5zZGkwaozqPQ
d5l0Kx0ydrY0Pxxg9nFeQbqrkXUT0ZG2o2QwYjAdBgNVHQ4EFgQUNqSDUOZTxuOF
qSY7IbzR/innA/EwHwYDVR0jBBgwFoAUNqSDUOZTxuOFqSY7IbzR/innA/EwDwYD
VR0TAQH/BAUwAwEB/zAPBgNVHREECDAGhwR/AAABMAoGCCqGSM49BAMCA0gAMEUC
IQDvv7VcL7Fdm85SvSul0UkaIMflp6+czTeUoeHtX+sWrgIgHdW+418hRIBY7lTT
AKdltJnHNhgM5VMx821zQeWkj+o=
-----END CERTIFICATE-----
)";
const char kPrivateKey[] = R"(-----BEGIN EC PRIVATE KEY-----
MHcCAQEEINroltvHs3iS4u262Y8iMWSPWyhzGxvsgx4VFrbFMQvXoAoGCCqGSM49
AwEHoUQDQgAEYYAcEYQcXxsgdgjcQ0P3zIblstUFjk3DYbk6LvWrn+c2RpMGqM6j
0HeZdCsdMna2ND8cYPZxXkG6q5F1E9GRtg==
-----END EC PRIVATE KEY-----
)";

// A small HTTPS server on 127.0.0.1: one request per connection, answered
// from a table of routes by path and closed.
class LocalHttpsServer : public QTcpServer
{
public:
    struct Route
    {
        int status = 200;
        QByteArray location;
        QByteArray body;
    };

    LocalHttpsServer()
        : m_certificate(QByteArray(kCertificate), QSsl::Pem)
        , m_key(QByteArray(kPrivateKey), QSsl::Ec, QSsl::Pem)
    {
    }

    bool isUsable() const { return !m_certificate.isNull() && !m_key.isNull(); }
    QSslCertificate certificate() const { return m_certificate; }
    bool listenOnLoopback() { return listen(QHostAddress::LocalHost, 0); }
    QUrl url(const QString &path) const
    {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(serverPort()).arg(path));
    }
    void setRoute(const QString &path, const Route &route) { m_routes.insert(path, route); }
    // "METHOD path" of every request, in order.
    QStringList requests() const { return m_requests; }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        auto *socket = new QSslSocket(this);
        if (!socket->setSocketDescriptor(descriptor)) {
            delete socket;
            return;
        }
        socket->setLocalCertificate(m_certificate);
        socket->setPrivateKey(m_key);
        auto received = std::make_shared<QByteArray>();
        QObject::connect(socket, &QSslSocket::readyRead, socket, [this, socket, received] {
            *received += socket->readAll();
            if (received->size() > 65536) {
                socket->abort();
                return;
            }
            if (!received->contains("\r\n\r\n"))
                return;
            const QList<QByteArray> requestLine = received->left(received->indexOf("\r\n")).split(' ');
            received->clear();
            if (requestLine.size() < 2) {
                socket->abort();
                return;
            }
            const QByteArray method = requestLine.at(0);
            const QString path = QString::fromLatin1(requestLine.at(1));
            m_requests << QString::fromLatin1(method) + QLatin1Char(' ') + path;
            const Route route = m_routes.value(path, Route{404, {}, {}});
            QByteArray answer = "HTTP/1.1 " + QByteArray::number(route.status) + " X\r\n";
            if (!route.location.isEmpty())
                answer += "Location: " + route.location + "\r\n";
            answer += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\nConnection: close\r\n\r\n";
            if (method != "HEAD")
                answer += route.body;
            socket->write(answer);
            socket->disconnectFromHost();
        });
        QObject::connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        socket->startServerEncryption();
    }

private:
    QSslCertificate m_certificate;
    QSslKey m_key;
    QMap<QString, Route> m_routes;
    QStringList m_requests;
};

struct RedirectCase
{
    const char *name;
    // Where "/f" of the TLS server sends the client.
    std::function<QByteArray(const LocalHttpsServer &, const LocalHttpServer &)> location;
    QNetworkReply::NetworkError error;
    QByteArray stored;
};

void PrintTo(const RedirectCase &c, std::ostream *out)
{
    *out << c.name;
}

const QByteArray kSecureBytes = "bytes from the https host";
const QByteArray kPlainBytes = "bytes from the plain http host";

class TlsRedirectTest : public ::testing::TestWithParam<RedirectCase>
{
protected:
    void SetUp() override
    {
        if (!QSslSocket::supportsSsl())
            GTEST_SKIP() << "no TLS library for Qt here";
        ASSERT_TRUE(https.isUsable());
        ASSERT_TRUE(https.listenOnLoopback());
        ASSERT_TRUE(plain.listen());
        ASSERT_TRUE(dir.isValid());
        // The client trusts the test's certificate alone.
        m_previous = QSslConfiguration::defaultConfiguration();
        QSslConfiguration trusting = m_previous;
        trusting.setCaCertificates({https.certificate()});
        QSslConfiguration::setDefaultConfiguration(trusting);
        KNetworkAccessManager::setInactivityTimeout(5000);
    }

    void TearDown() override
    {
        if (QSslSocket::supportsSsl())
            QSslConfiguration::setDefaultConfiguration(m_previous);
    }

    LocalHttpsServer https;
    LocalHttpServer plain;
    QTemporaryDir dir;
    ManagerUnderTest manager;
    QSslConfiguration m_previous;
};

} // namespace

TEST_P(TlsRedirectTest, FollowsOnlyToHttps)
{
    const RedirectCase &c = GetParam();
    https.setRoute(QStringLiteral("/f"), {302, c.location(https, plain), {}});
    https.setRoute(QStringLiteral("/g"), {200, {}, kSecureBytes});
    plain.setRoute(QStringLiteral("/g"), HttpResponse::ok(kPlainBytes, "application/octet-stream"));

    QNetworkRequest request(https.url(QStringLiteral("/f")));
    const QString part = dir.filePath(QStringLiteral("f.part"));
    QNetworkReply *reply = manager->downloadToFile(request, part);
    ASSERT_NE(reply, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return manager.hasFinished(reply); }, 15000));

    EXPECT_EQ(reply->error(), c.error) << reply->errorString().toStdString();
    // The TLS server answered the redirect itself, so the refusal is the
    // redirect's and not a failed handshake.
    EXPECT_TRUE(https.requests().contains(QStringLiteral("GET /f"))) << https.requests().join(' ').toStdString();
    EXPECT_EQ(plain.requests().size(), 0);
    EXPECT_EQ(readFile(part), c.stored);
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, TlsRedirectTest,
    ::testing::Values(
        RedirectCase{"ToPlainHttpIsRefused",
                     [](const LocalHttpsServer &, const LocalHttpServer &plain) {
                         return plain.url(QStringLiteral("/g")).toEncoded();
                     },
                     QNetworkReply::InsecureRedirectError, QByteArray()},
        RedirectCase{"ToHttpsIsFollowed",
                     [](const LocalHttpsServer &https, const LocalHttpServer &) {
                         return https.url(QStringLiteral("/g")).toEncoded();
                     },
                     QNetworkReply::NoError, kSecureBytes}),
    [](const ::testing::TestParamInfo<RedirectCase> &info) { return std::string(info.param.name); });
