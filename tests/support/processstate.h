#pragma once

// Whether a process the code under test started (or its child started)
// still runs, seen from /proc: a child of a child that was killed is
// reparented elsewhere and may stay a zombie there, which has ended all
// the same.

#include <QByteArray>
#include <QFile>
#include <QString>

#include <sys/types.h>

// True while the process exists and is not a zombie.
inline bool processRuns(pid_t pid)
{
    if (pid <= 0)
        return false;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    // "pid (name) state ...": the name may hold anything but ends at the
    // last parenthesis.
    const QByteArray line = stat.readAll();
    const int nameEnd = line.lastIndexOf(')');
    if (nameEnd < 0 || nameEnd + 2 >= line.size())
        return false;
    const char state = line.at(nameEnd + 2);
    return state != 'Z' && state != 'X';
}

// The process id a test program wrote into the file, 0 when there is none.
inline pid_t processIdIn(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    return pid_t(file.readAll().trimmed().toInt());
}
