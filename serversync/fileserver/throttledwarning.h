#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QString>
#include <QTimer>

// A warning about refused outside input, written at most once per interval:
// a client can send thousands of bad requests a second, and a line for each
// would rotate the device's older logs away within seconds. The first case
// is written at once; the cases that follow within the interval are counted
// and written as one line, with their count and the last of them, when the
// interval is over (or when the object ends). Lives on a thread with an
// event loop.
class ThrottledWarning
{
public:
    static constexpr int DefaultIntervalMs = 5000;
    // What a line quotes of the input: enough to recognise it.
    static constexpr int MaxDetailBytes = 200;

    // `what` begins every line, e.g. "FileServer refused a path outside the
    // content directory".
    explicit ThrottledWarning(const QString &what, int intervalMs = DefaultIntervalMs);
    ~ThrottledWarning();

    ThrottledWarning(const ThrottledWarning &) = delete;
    ThrottledWarning &operator=(const ThrottledWarning &) = delete;

    void setInterval(int msecs);

    // One refused case; `detail` (a path, an address) is quoted cut to
    // MaxDetailBytes, with everything but printable ASCII percent-encoded.
    void note(const QByteArray &detail = QByteArray());

    // Writes the cases counted and not yet written.
    void flush();

    // The printable, cut form of `detail` that a line quotes.
    static QByteArray quoted(const QByteArray &detail);

private:
    void write(int count, const QByteArray &detail);

    QString m_what;
    int m_intervalMs;
    QElapsedTimer m_sinceLine;
    QTimer m_timer;
    int m_pending = 0;
    QByteArray m_lastDetail;
};
