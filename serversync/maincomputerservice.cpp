/*
 * Serves the files of one content directory over HTTP on a single configured local address,
 * through the QHttpEngine server and a handler that refuses paths resolving outside that
 * directory. setContentDirectory() hands the root to the handler, and setHost() restarts a
 * listening server on the new address. start() needs both a directory and a concrete host address.
 * It reads the port from QSettings and writes the default 8000 there the first time.
 */
#include "serversync/maincomputerservice.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QHttpEngine/QFilesystemHandler>
#include <QHttpEngine/QHttpServer>
#include <QHttpEngine/QHttpSocket>
#include <QSettings>
#include <QStringList>
#include <QUrl>

namespace {

const char *const PortKey = "fileserverPort";
const quint16 DefaultPort = 8000;

bool isAnyAddress(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::Any) || address == QHostAddress(QHostAddress::AnyIPv4)
        || address == QHostAddress(QHostAddress::AnyIPv6);
}

} // namespace

// The library's handler keeps ".." paths inside the document root, but
// follows symbolic links wherever they point. This one refuses every request
// whose file, with all links resolved, lies outside the content directory,
// and answers it like a ".." path.
class ContentFilesystemHandler : public QFilesystemHandler
{
public:
    explicit ContentFilesystemHandler(QObject *parent) : QFilesystemHandler(parent) {}

    void setRoot(const QString &root)
    {
        m_root = root;
        setDocumentRoot(root);
    }

    void process(QHttpSocket *socket, const QString &path) override
    {
        // The check runs before the library handler sees the path. A refused path gets the same
        // 404 answer as an unknown file, so it reveals nothing about what lies outside.
        if (!isInsideRoot(path)) {
            qWarning() << "FileServer refused a path outside the content directory:" << path;
            socket->writeError(QHttpSocket::NotFound);
            return;
        }
        QFilesystemHandler::process(socket, path);
    }

private:
    bool isInsideRoot(const QString &path) const
    {
        // With no root set, every request is refused.
        if (m_root.isEmpty())
            return false;
        const QString root = QFileInfo(m_root).canonicalFilePath();
        if (root.isEmpty())
            return true; // no directory: the library answers "not found" itself

        // The library decodes the path itself, so both spellings are checked,
        // each as given and without its leading slashes.
        const QDir rootDir(m_root);
        QStringList candidates;
        // Each spelling is kept with and without its leading slashes, so "/a%2Fb" yields "/a%2Fb",
        // "a%2Fb", "/a/b" and "a/b".
        for (const QString &spelling : {path, QUrl::fromPercentEncoding(path.toUtf8())}) {
            candidates.append(spelling);
            QString relative = spelling;
            while (relative.startsWith(QLatin1Char('/')))
                relative.remove(0, 1);
            candidates.append(relative);
        }
        for (const QString &candidate : qAsConst(candidates)) {
            const QFileInfo info(rootDir.absoluteFilePath(candidate));
            // A candidate that does not exist is skipped. Only an existing file that resolves
            // outside the root refuses the request.
            if (!info.exists())
                continue;
            const QString canonical = info.canonicalFilePath();
            // Comparing against the root plus "/" stops a sibling such as "/srv/content2" from
            // passing as inside "/srv/content".
            if (canonical != root && !canonical.startsWith(root + QLatin1Char('/')))
                return false;
        }
        return true;
    }

    QString m_root;
};

// The server answers every request through the handler, and both are children of this object.
MainComputerService::MainComputerService(QObject *parent)
    : QObject(parent),
      m_handler(new ContentFilesystemHandler(this)),
      m_server(new QHttpServer(m_handler, this))
{
}

MainComputerService::~MainComputerService()
{
    if (m_server->isListening())
        m_server->close();
}

quint16 MainComputerService::serverPort()
{
    QSettings settings;
    // The stored value is narrowed to 16 bits, so a stored 70000 becomes port 4464. When nothing
    // is stored, 8000 is written so that later calls read it from the settings.
    if (settings.contains(PortKey))
        return quint16(settings.value(PortKey).toUInt());
    settings.setValue(PortKey, DefaultPort);
    return DefaultPort;
}

bool MainComputerService::start()
{
    if (m_contentDirectory.isEmpty()) {
        qWarning() << "Cannot start FileServer - content directory not set";
        return false;
    }

    // The server listens on the one local address only, never on all
    // interfaces, so the any-address counts as no address.
    const QHostAddress address(m_host);
    if (address.isNull() || isAnyAddress(address)) {
        qWarning() << "Cannot start FileServer - host address not set";
        return false;
    }

    // A server already listening returns true without comparing its address or port. A change of
    // address goes through setHost(), which stops the server first.
    if (m_server->isListening()) {
        qInfo() << "MainComputerService::start() -> Server already listening on "
                << m_server->serverAddress().toString();
        return true;
    }

    qDebug() << "MainComputerService start listening on " << address << " : " << serverPort();
    if (!m_server->listen(address, serverPort())) {
        qWarning() << "File server listen() failed : " << m_server->errorString();
        return false;
    }
    return true;
}

void MainComputerService::stop()
{
    if (m_server->isListening()) {
        m_server->close();
        qDebug() << "FileServer stopped";
    } else {
        qDebug() << "FileServer already stopped";
    }
}

bool MainComputerService::isListening() const
{
    return m_server->isListening();
}

QString MainComputerService::host() const
{
    return m_host;
}

QString MainComputerService::contentDirectory() const
{
    return m_contentDirectory;
}

void MainComputerService::setContentDirectory(QString contentDirectory)
{
    // An unchanged directory emits nothing. A new root applies to the next request, even while the
    // server is listening.
    if (contentDirectory == m_contentDirectory)
        return;
    m_contentDirectory = contentDirectory;
    m_handler->setRoot(contentDirectory);
    Q_EMIT contentDirectoryChanged(contentDirectory);
}

bool MainComputerService::setHost(QString host)
{
    qDebug() << "FileServer: setting host from " << m_host << " to " << host;
    // The same host returns true at once. While listening, the server is restarted and start()'s
    // result returned. hostChanged is emitted only on the path where the server was not listening.
    if (host == m_host)
        return true;
    m_host = host;
    if (m_server->isListening()) {
        stop();
        return start();
    }
    Q_EMIT hostChanged(host);
    return true;
}
