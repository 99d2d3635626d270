#pragma once

// One update run as the daemon's handler owns it: on a thread of its own
// named "updater", whose end the outcome brings about; the thread deletes
// the run. Returns "finished", "failed" or "invalidated".

#include "serversync/updater.h"

#include <QEventLoop>
#include <QObject>
#include <QString>
#include <QThread>

namespace bench {

inline QString runUpdateOnce()
{
    QString outcome;
    auto *thread = new QThread;
    thread->setObjectName(QStringLiteral("updater"));
    auto *updater = new Updater;
    auto end = [&outcome, thread](const char *name) {
        outcome = QLatin1String(name);
        thread->quit();
    };
    QObject::connect(updater, &Updater::finished, updater, [=] { end("finished"); }, Qt::DirectConnection);
    QObject::connect(updater, &Updater::failed, updater, [=] { end("failed"); }, Qt::DirectConnection);
    QObject::connect(updater, &Updater::updateInvalidated, updater, [=] { end("invalidated"); },
                     Qt::DirectConnection);
    QObject::connect(thread, &QThread::started, updater, &Updater::run, Qt::QueuedConnection);
    QObject::connect(thread, &QThread::finished, updater, &QObject::deleteLater);
    updater->moveToThread(thread);
    QEventLoop loop;
    QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
    thread->start();
    loop.exec();
    thread->wait();
    delete thread;
    return outcome;
}

} // namespace bench
