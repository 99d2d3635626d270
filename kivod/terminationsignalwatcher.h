#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into a Qt signal on the thread that created the
// watcher, so that the daemon leaves its event loop and shuts down in order
// instead of being killed mid-way. The signal handler itself only writes
// the signal number into a socket pair; everything else runs in the event
// loop. One watcher per process.
class TerminationSignalWatcher : public QObject
{
    Q_OBJECT

public:
    explicit TerminationSignalWatcher(QObject *parent = nullptr);
    ~TerminationSignalWatcher() override;

    // False when the socket pair or the handlers could not be set up; the
    // signals then keep their default action.
    bool isActive() const { return m_notifier != nullptr; }

signals:
    void terminationRequested(int signalNumber);

private:
    void readSignal();

    QSocketNotifier *m_notifier = nullptr;
};
