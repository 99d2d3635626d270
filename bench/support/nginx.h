#pragma once

// nginx in the foreground on 127.0.0.1 with a configuration of its own, as
// the benchmarks' yardstick and file host: one worker, sendfile as shipped,
// no access log.

#include "bench/support/childprocess.h"
#include "bench/support/loopback.h"

#include <QCommandLineOption>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#include <unistd.h>

#include <cstdio>

namespace bench {

// The nginx program: found on PATH or in /usr/sbin; empty when there is none.
inline QString findNginx()
{
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("nginx"));
    return onPath.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin")})
                            : onPath;
}

// --nginx: the nginx program; findNginx() when the option is not given.
inline QCommandLineOption nginxOption()
{
    return QCommandLineOption(QStringLiteral("nginx"),
                              QStringLiteral("The nginx program (default: found on PATH, /usr/sbin)."),
                              QStringLiteral("path"));
}

class Nginx
{
public:
    static constexpr int StartTimeoutMs = 10000;

    // prefix: a directory of its own for the configuration, logs and pid.
    Nginx(QString program, QString prefix) : m_program(std::move(program)), m_prefix(std::move(prefix)) {}

    // Serves root on 127.0.0.1:port; extraDirectives go into the server
    // block as they are (locations of fixed answers, for example).
    bool start(const QString &root, int port, const QString &extraDirectives = QString())
    {
        QDir().mkpath(m_prefix + QStringLiteral("/temp"));
        const QString conf = m_prefix + QStringLiteral("/nginx.conf");
        QFile file(conf);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        // A root master hands requests to workers of another user, which
        // could not enter the private work directory.
        const QString user = ::geteuid() == 0 ? QStringLiteral("user root;\n") : QString();
        const QString text = QStringLiteral(
                                 "daemon off;\n"
                                 "%1"
                                 "worker_processes 1;\n"
                                 "pid %2/nginx.pid;\n"
                                 "error_log %2/error.log warn;\n"
                                 "events { worker_connections 64; }\n"
                                 "http {\n"
                                 "  access_log off;\n"
                                 "  sendfile on;\n"
                                 "  default_type application/octet-stream;\n"
                                 "  client_body_temp_path %2/temp/body;\n"
                                 "  proxy_temp_path %2/temp/proxy;\n"
                                 "  fastcgi_temp_path %2/temp/fastcgi;\n"
                                 "  uwsgi_temp_path %2/temp/uwsgi;\n"
                                 "  scgi_temp_path %2/temp/scgi;\n"
                                 "  server {\n"
                                 "    listen 127.0.0.1:%3;\n"
                                 "    root %4;\n"
                                 "%5"
                                 "  }\n"
                                 "}\n")
                                 .arg(user, m_prefix)
                                 .arg(port)
                                 .arg(root, extraDirectives);
        file.write(text.toUtf8());
        file.close();

        if (!m_process.start(m_program.toStdString(),
                             {"-c", conf.toStdString(), "-p", m_prefix.toStdString(), "-e",
                              (m_prefix + QStringLiteral("/error.log")).toStdString()},
                             {}, (m_prefix + QStringLiteral("/nginx.out")).toStdString()))
            return false;
        if (waitUntilListening(m_process, port, StartTimeoutMs))
            return true;
        std::fprintf(stderr, "nginx did not start; its error log:\n");
        QFile log(m_prefix + QStringLiteral("/error.log"));
        if (log.open(QIODevice::ReadOnly))
            std::fprintf(stderr, "%s\n", log.readAll().constData());
        m_process.stop();
        return false;
    }

    void stop() { m_process.stop(); }

private:
    QString m_program;
    QString m_prefix;
    ChildProcess m_process;
};

} // namespace bench
