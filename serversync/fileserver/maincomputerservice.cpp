#include "serversync/fileserver/maincomputerservice.h"

#include "common/settings/settingsfile.h"
#include "serversync/fileserver/boundedhttpserver.h"
#include "serversync/fileserver/throttledwarning.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QHttpEngine/QFilesystemHandler>
#include <QHttpEngine/QHttpServer>
#include <QHttpEngine/QHttpSocket>
#include <QMimeDatabase>
#include <QStringList>
#include <QUrl>

namespace {

bool isAnyAddress(const QHostAddress &address)
{
    return address == QHostAddress(QHostAddress::Any) || address == QHostAddress(QHostAddress::AnyIPv4)
        || address == QHostAddress(QHostAddress::AnyIPv6);
}

// The body of one file's answer, read and sent a block at a time. The
// library's copier reads the whole file into the socket's write buffer as
// fast as the disk gives it: a client slower than the disk made the server
// hold the whole file, and the buffer's growth cost more than the copying.
// Here the next block is read only when the socket has passed on all but
// QueueLimit bytes. It lives as long as its socket at most.
class FileBody : public QObject
{
public:
    // A block is one read and one socket write, a system call each: with
    // smaller blocks the calls cost more than the copying, and larger ones
    // were no faster.
    static constexpr qint64 BlockSize = 256 * 1024;
    static constexpr qint64 QueueLimit = 512 * 1024;

    FileBody(QHttpSocket *socket, const QString &path) : QObject(socket), m_socket(socket), m_file(path) {}

    bool open()
    {
        if (!m_file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            return false;
        m_size = m_file.size();
        m_remaining = m_size;
        return true;
    }

    // What the answer announces as its Content-Length, and all it sends.
    qint64 size() const { return m_size; }

    void start()
    {
        connect(m_socket, &QIODevice::bytesWritten, this, [this](qint64 bytes) {
            m_queued -= bytes;
            sendMore();
        });
        sendMore();
    }

private:
    void sendMore()
    {
        QByteArray &buffer = blockBuffer();
        while (m_remaining > 0 && m_queued < QueueLimit) {
            const qint64 read = m_file.read(buffer.data(), qMin<qint64>(buffer.size(), m_remaining));
            if (read <= 0) {
                // Shorter than announced (cut while being sent, or
                // unreadable): closing tells the client that the body is
                // incomplete, where waiting would leave it hanging.
                qWarning() << "FileServer could not read all of" << m_file.fileName() << "-"
                           << (read < 0 ? m_file.errorString() : QStringLiteral("it is shorter than announced"))
                           << "- the client's answer is cut short";
                finish();
                return;
            }
            if (m_socket->write(buffer.constData(), read) != read) {
                finish();
                return;
            }
            m_remaining -= read;
            m_queued += read;
        }
        if (m_remaining == 0)
            finish();
    }

    void finish()
    {
        m_remaining = -1;
        disconnect(m_socket, nullptr, this, nullptr);
        m_file.close();
        // The answer is HTTP/1.0: the close ends it for the client, after
        // what is queued has gone out. A short write has broken the body,
        // and only the close tells the client so.
        m_socket->close();
        deleteLater();
    }

    // One block for all the bodies of a thread: a block is read and handed
    // to the socket in one go, so it is free again before the next body
    // reads, and a connection costs its queue and no block of its own.
    static QByteArray &blockBuffer()
    {
        thread_local QByteArray buffer(int(BlockSize), Qt::Uninitialized);
        return buffer;
    }

    QHttpSocket *m_socket;
    QFile m_file;
    qint64 m_size = 0;
    qint64 m_remaining = 0;
    qint64 m_queued = 0;
};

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
        m_rootDir.setPath(root);
        setDocumentRoot(root);
    }

    void setWarningInterval(int msecs) { m_refusedPaths.setInterval(msecs); }

    void process(QHttpSocket *socket, const QString &path) override
    {
        if (!isInsideRoot(path)) {
            m_refusedPaths.note(path.toUtf8());
            socket->writeError(QHttpSocket::NotFound);
            return;
        }

        // Files are answered here, everything else (directory listings,
        // paths that are not there) by the library; the file is looked up
        // the way the library looks it up, and the answer's headers are the
        // library's.
        const QString decoded = QUrl::fromPercentEncoding(path.toUtf8());
        const QString absolute = m_rootDir.absoluteFilePath(decoded);
        if (isPartFile(absolute)) {
            socket->writeError(QHttpSocket::NotFound);
            return;
        }
        if (!m_rootDir.exists(absolute) || m_rootDir.relativeFilePath(decoded).startsWith(QLatin1String("../"))
            || QFileInfo(absolute).isDir()) {
            QFilesystemHandler::process(socket, path);
            return;
        }
        auto *body = new FileBody(socket, absolute);
        if (!body->open()) {
            delete body;
            socket->writeError(QHttpSocket::Forbidden);
            return;
        }
        socket->setHeader("Content-Type", m_mimeTypes.mimeTypeForFile(absolute).name().toUtf8());
        socket->setHeader("Content-Length", QByteArray::number(body->size()));
        socket->writeHeaders();
        if (socket->method() == "HEAD") {
            delete body;
            socket->close();
            return;
        }
        body->start();
    }

private:
    // A file still being downloaded: another screen would take half a file
    // for the whole one.
    static bool isPartFile(const QString &absolute)
    {
        const QLatin1String suffix(".part");
        if (QFileInfo(QDir::cleanPath(absolute)).fileName().endsWith(suffix))
            return true;
        const QString target = QFileInfo(absolute).canonicalFilePath();
        return !target.isEmpty() && QFileInfo(target).fileName().endsWith(suffix);
    }

    bool isInsideRoot(const QString &path) const
    {
        if (m_root.isEmpty())
            return false;
        const QString root = QFileInfo(m_root).canonicalFilePath();
        if (root.isEmpty())
            return true; // no directory: the library answers "not found" itself

        // The library decodes the path itself, so both spellings are checked,
        // each as given and without its leading slashes.
        const QDir rootDir(m_root);
        QStringList candidates;
        for (const QString &spelling : {path, QUrl::fromPercentEncoding(path.toUtf8())}) {
            candidates.append(spelling);
            QString relative = spelling;
            while (relative.startsWith(QLatin1Char('/')))
                relative.remove(0, 1);
            candidates.append(relative);
        }
        for (const QString &candidate : qAsConst(candidates)) {
            const QFileInfo info(rootDir.absoluteFilePath(candidate));
            if (!info.exists())
                continue;
            const QString canonical = info.canonicalFilePath();
            if (canonical != root && !canonical.startsWith(root + QLatin1Char('/')))
                return false;
        }
        return true;
    }

    QString m_root;
    QDir m_rootDir;
    QMimeDatabase m_mimeTypes;
    ThrottledWarning m_refusedPaths{QStringLiteral("FileServer refused a path outside the content directory")};
};

MainComputerService::MainComputerService(QObject *parent)
    : QObject(parent),
      m_handler(new ContentFilesystemHandler(this)),
      m_server(new BoundedHttpServer(m_handler, this))
{
}

MainComputerService::~MainComputerService()
{
    if (m_server->isListening())
        m_server->close();
}

quint16 MainComputerService::serverPort()
{
    SettingsFile settings;
    const quint16 port = quint16(settings.value(SettingKeys::kFileServerPort));
    // The port in use is written to the file, as it always was.
    if (!settings.contains(SettingKeys::kFileServerPort))
        settings.save(SettingsChange().set(SettingKeys::kFileServerPort, uint(port)), SettingsFile::Keep);
    return port;
}

void MainComputerService::setLimits(const FileServerLimits &limits)
{
    static_cast<BoundedHttpServer *>(m_server)->setLimits(limits);
    m_handler->setWarningInterval(limits.warningIntervalMs);
}

FileServerLimits MainComputerService::limits() const
{
    return static_cast<BoundedHttpServer *>(m_server)->limits();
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

    if (m_server->isListening()) {
        qInfo() << "MainComputerService::start() -> Server already listening on "
                << m_server->serverAddress().toString();
        return true;
    }

    const quint16 port = serverPort();
    qDebug() << "MainComputerService start listening on " << address << " : " << port;
    if (!m_server->listen(address, port)) {
        qWarning() << "File server listen() failed : " << m_server->errorString() << "- on" << address.toString()
                   << "port" << port << "- the other screens cannot fetch content from this one";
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
    if (contentDirectory == m_contentDirectory)
        return;
    m_contentDirectory = contentDirectory;
    m_handler->setRoot(contentDirectory);
    Q_EMIT contentDirectoryChanged(contentDirectory);
}

bool MainComputerService::setHost(QString host)
{
    qDebug() << "FileServer: setting host from " << m_host << " to " << host;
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
