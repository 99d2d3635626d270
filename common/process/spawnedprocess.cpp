/*
 * Wraps SpawnedChild for Qt's event loop, with signals shaped like QProcess's. start() launches
 * the program with its output discarded, then watches for its end through a socket notifier on the
 * child's exit descriptor or, without one, a 200 ms timer. Both call checkExit(), which reaps the
 * child and emits finished(). In the destructor, stopWatching() ends both watches before the
 * member child is destroyed, so its kill and reap emit nothing.
 */
#include "common/process/spawnedprocess.h"

#include <QDebug>
#include <QSocketNotifier>

namespace {

constexpr int kExitPollIntervalMs = 200;

} // namespace

SpawnedProcess::SpawnedProcess(QObject *parent)
    : QObject(parent)
{
    m_exitPoll.setInterval(kExitPollIntervalMs);
    connect(&m_exitPoll, &QTimer::timeout, this, &SpawnedProcess::checkExit);
}

SpawnedProcess::~SpawnedProcess()
{
    stopWatching();
}

void SpawnedProcess::start(const QString &program, const QStringList &arguments)
{
    if (m_child.isRunning()) {
        qWarning() << "SpawnedProcess: already running, not starting" << program;
        return;
    }
    m_errorString.clear();
    if (!m_child.start(program, arguments, SpawnedChild::Output::Discarded)) {
        m_errorString = m_child.error();
        emit errorOccurred(QProcess::FailedToStart);
        return;
    }
    if (m_child.exitDescriptor() >= 0) {
        // The notifier is parented to this object; stopWatching() deletes it.
        m_exitNotifier = new QSocketNotifier(m_child.exitDescriptor(), QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &SpawnedProcess::checkExit);
    } else {
        m_exitPoll.start();
    }
    emit started();
}

QProcess::ProcessState SpawnedProcess::state() const
{
    return m_child.isRunning() ? QProcess::Running : QProcess::NotRunning;
}

qint64 SpawnedProcess::processId() const
{
    return m_child.isRunning() ? qint64(m_child.pid()) : 0;
}

void SpawnedProcess::checkExit()
{
    // Reaping closes the descriptor the notifier watches.
    if (m_exitNotifier)
        m_exitNotifier->setEnabled(false);
    // Not ended yet (a poll tick or an early wakeup): watching goes on.
    if (!m_child.tryReap()) {
        if (m_exitNotifier)
            m_exitNotifier->setEnabled(true);
        return;
    }
    stopWatching();
    // Crashed also covers a child reaped elsewhere, whose exit code is then -1; errorOccurred()
    // comes before finished().
    if (m_child.crashed()) {
        m_errorString = QStringLiteral("Process crashed");
        emit errorOccurred(QProcess::Crashed);
    }
    emit finished(m_child.exitCode(), m_child.crashed() ? QProcess::CrashExit : QProcess::NormalExit);
}

void SpawnedProcess::stopWatching()
{
    m_exitPoll.stop();
    delete m_exitNotifier;
    m_exitNotifier = nullptr;
}
