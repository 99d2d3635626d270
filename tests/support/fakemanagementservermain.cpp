// The demo management server of the end-to-end test, started by hand
// (scripts/fake-server): it serves the demo screen on 127.0.0.1, prints its
// API root and one line per request, and can write the settings that point
// a daemon at it.
#include "tests/support/demomanagementserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSettings>
#include <QTextStream>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Serves a demo screen as kivod's management server."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("Port on 127.0.0.1 (default 27780)."),
                                        QStringLiteral("port"), QStringLiteral("27780"));
    const QCommandLineOption settingsOption(QStringLiteral("write-settings"),
                                            QStringLiteral("Writes apiRoot, apiToken, productCode, showcaseCode and "
                                                           "wifiNetwork into this kivod settings file."),
                                            QStringLiteral("file"));
    parser.addOption(portOption);
    parser.addOption(settingsOption);
    // process() prints help or a parse error and ends the program itself, so code after it sees
    // only valid options.
    parser.process(app);

    QTextStream out(stdout);
    bool portRead = false;
    // toUInt accepts any unsigned value, so the 65535 check is needed: 70000 would otherwise wrap
    // to 4464 when cast to quint16. A bad port exits with 2, while failures to listen or write
    // exit with 1.
    const uint port = parser.value(portOption).toUInt(&portRead);
    if (!portRead || port > 65535) {
        QTextStream(stderr) << "not a port: " << parser.value(portOption) << Qt::endl;
        return 2;
    }

    DemoManagementServer demo;
    // Port 0 makes listen pick a free port, which the printed apiRoot then reveals.
    if (!demo.listen(quint16(port))) {
        QTextStream(stderr) << "cannot listen on 127.0.0.1:" << port << " (busy?)" << Qt::endl;
        return 1;
    }

    out << "apiRoot " << demo.apiRoot() << Qt::endl;
    if (parser.isSet(settingsOption)) {
        // Writes an INI file at the given path. Keys other than the five settings are left as they
        // were.
        QSettings settings(parser.value(settingsOption), QSettings::IniFormat);
        for (const auto &setting : demo.daemonSettings())
            settings.setValue(setting.first, setting.second);
        // sync() writes the file now, so that status() reports a failed write before success is
        // printed.
        settings.sync();
        if (settings.status() != QSettings::NoError) {
            QTextStream(stderr) << "cannot write " << parser.value(settingsOption) << Qt::endl;
            return 1;
        }
        out << "settings written to " << parser.value(settingsOption) << Qt::endl;
    } else {
        out << "kivod settings:" << Qt::endl;
        for (const auto &setting : demo.daemonSettings())
            out << "  " << setting.first << '=' << setting.second.toString() << Qt::endl;
    }
    out << "serving the demo screen; Ctrl-C stops" << Qt::endl;

    // The observer is set only after the startup lines are printed. Capturing out by reference is
    // valid because exec() runs inside main's scope. Each request prints its method and path.
    demo.setRequestObserver([&out](const HttpRequest &request) {
        out << request.method << ' ' << request.path() << Qt::endl;
    });
    // The event loop answers requests until the process is stopped.
    return app.exec();
}
