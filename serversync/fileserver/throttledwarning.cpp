/*
 * Writes a warning line at once for the first refused case, then counts the cases that follow
 * within the interval and writes them as one line when the single-shot timer fires, at the first
 * note after the interval, or at destruction. flush() writes what is pending and restarts the
 * interval clock that note() checks.
 */
#include "serversync/fileserver/throttledwarning.h"

#include <QDebug>

ThrottledWarning::ThrottledWarning(const QString &what, int intervalMs) : m_what(what), m_intervalMs(intervalMs)
{
    m_timer.setSingleShot(true);
    // The timer itself is the connection's context, so the connection ends with the object.
    QObject::connect(&m_timer, &QTimer::timeout, &m_timer, [this] { flush(); });
}

ThrottledWarning::~ThrottledWarning()
{
    flush();
}

void ThrottledWarning::setInterval(int msecs)
{
    m_intervalMs = msecs < 0 ? DefaultIntervalMs : msecs;
}

void ThrottledWarning::note(const QByteArray &detail)
{
    m_lastDetail = quoted(detail);
    ++m_pending;
    // Before the first line the clock is invalid, so the first case is written at once.
    if (m_sinceLine.isValid() && !m_sinceLine.hasExpired(m_intervalMs)) {
        if (!m_timer.isActive())
            m_timer.start(int(qMax<qint64>(0, m_intervalMs - m_sinceLine.elapsed())));
        return;
    }
    flush();
}

void ThrottledWarning::flush()
{
    m_timer.stop();
    // Nothing pending writes nothing and leaves the interval clock as it was.
    if (m_pending == 0)
        return;
    write(m_pending, m_lastDetail);
    m_pending = 0;
    m_lastDetail.clear();
    m_sinceLine.start();
}

QByteArray ThrottledWarning::quoted(const QByteArray &detail)
{
    QByteArray result;
    result.reserve(qMin(detail.size(), MaxDetailBytes) + 3);
    for (const char c : detail) {
        const uchar byte = uchar(c);
        // '%', '"' and '\' are encoded so that a quoted line reads unambiguously.
        const bool plain = byte >= 0x20 && byte < 0x7f && byte != '%' && byte != '"' && byte != '\\';
        const int needed = plain ? 1 : 3;
        // The cut counts encoded bytes, and the appended "..." can take the result three bytes
        // past MaxDetailBytes.
        if (result.size() + needed > MaxDetailBytes) {
            result += "...";
            break;
        }
        if (plain) {
            result += c;
        } else {
            result += '%';
            // A byte of 0x0A becomes "%0A".
            result += QByteArray::number(byte, 16).rightJustified(2, '0').toUpper();
        }
    }
    return result;
}

void ThrottledWarning::write(int count, const QByteArray &detail)
{
    QString line = m_what;
    if (count > 1)
        line += QStringLiteral(" %1 times").arg(count);
    if (!detail.isEmpty())
        line += (count > 1 ? QStringLiteral(", the last: \"") : QStringLiteral(": \"")) + QString::fromLatin1(detail)
                + QLatin1Char('"');
    qWarning().noquote() << line;
}
