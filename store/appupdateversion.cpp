/*
 * Answers a package's product name and version through the reader set by setReaderForTesting, or
 * with two empty texts when none is set; one mutex guards that shared reader.
 */
#include "store/appupdateversion.h"

#include <QMutex>

namespace {

QMutex &readerMutex()
{
    static QMutex mutex;
    return mutex;
}

AppUpdateVersion::Reader &testReader()
{
    static AppUpdateVersion::Reader reader;
    return reader;
}

} // namespace

QPair<QString, QString> getAppUpdateVersion(const QString &path)
{
    AppUpdateVersion::Reader reader;
    {
        QMutexLocker locker(&readerMutex());
        // Copied under the lock, so the reader runs unlocked and a concurrent replacement cannot
        // change it mid-call.
        reader = testReader();
    }
    if (reader)
        return reader(path);
    return qMakePair(QString(), QString());
}

namespace AppUpdateVersion {

void setReaderForTesting(Reader reader)
{
    QMutexLocker locker(&readerMutex());
    testReader() = std::move(reader);
}

} // namespace AppUpdateVersion
