#pragma once

#include "serversync/fileserver/boundedhttpserver.h"

#include <QObject>
#include <QString>

class ContentFilesystemHandler;
class QHttpServer;

// The local HTTP file server of a showcase's main computer: it serves the
// content directory to the other screens, on the one local address given to
// it and on the port of the setting "fileserverPort".
class MainComputerService : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString host READ host WRITE setHost NOTIFY hostChanged)
    Q_PROPERTY(QString contentDirectory READ contentDirectory WRITE setContentDirectory NOTIFY contentDirectoryChanged)

public:
    explicit MainComputerService(QObject *parent = nullptr);
    ~MainComputerService() override;

    bool start();
    void stop();
    bool isListening() const;

    QString host() const;
    QString contentDirectory() const;

    // Read from the settings at every call, so that a changed port takes
    // effect at the next start.
    static quint16 serverPort();

    // The bounds on clients; tests shorten them. They apply to connections
    // accepted afterwards.
    void setLimits(const FileServerLimits &limits);
    FileServerLimits limits() const;

Q_SIGNALS:
    void contentDirectoryChanged(QString contentDirectory);
    void hostChanged(QString host);

public Q_SLOTS:
    void setContentDirectory(QString contentDirectory);
    bool setHost(QString host);

private:
    ContentFilesystemHandler *m_handler;
    QHttpServer *m_server;
    QString m_contentDirectory;
    QString m_host;
};
