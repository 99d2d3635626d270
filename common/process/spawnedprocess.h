#pragma once

#include "common/process/spawnedchild.h"

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

class QSocketNotifier;

// A long-running program of the daemon's (the screen saver), started as
// SpawnedChild starts it and watched from the event loop: its standard
// input, output and error are /dev/null and it gets nothing else of the
// daemon's. It leads a process group of its own, which ends with it (see
// SpawnedChild). The signals follow QProcess's.
class SpawnedProcess : public QObject
{
    Q_OBJECT
public:
    explicit SpawnedProcess(QObject *parent = nullptr);
    // One still running is killed, with its process group, and reaped,
    // without signals.
    ~SpawnedProcess() override;

    // The program is a path or a name looked up on PATH. started() or
    // errorOccurred(QProcess::FailedToStart) follows before it returns.
    // A start while one runs starts nothing and signals nothing (a warning
    // is logged).
    void start(const QString &program, const QStringList &arguments);
    // NotRunning or Running: it runs as soon as start() has returned.
    QProcess::ProcessState state() const;
    qint64 processId() const;
    QString errorString() const { return m_errorString; }
    // Kills its process group; finished() follows from the event loop.
    void kill() { m_child.kill(); }

signals:
    void started();
    void errorOccurred(QProcess::ProcessError error);
    void finished(int exitCode, QProcess::ExitStatus exitStatus);

private:
    void checkExit();
    void stopWatching();

    SpawnedChild m_child;
    QSocketNotifier *m_exitNotifier = nullptr;
    // Without process descriptors (kernels before 5.3) the end is polled.
    QTimer m_exitPoll;
    QString m_errorString;
};
