/*
 * Caps a program's stream at kLimit bytes per object and hands only whole lines to
 * BoostLogger::writeBetweenLogLines: pass() keeps the unfinished tail in m_pending, endLine()
 * flushes that tail with a newline, and finish() flushes it with a line counting what the bound
 * dropped.
 */
#include "common/process/forwardedoutput.h"

#include "common/log/boostlogger.h"

#include <algorithm>

ForwardedOutput::ForwardedOutput(const QString &program, int descriptor, const char *streamName)
    : m_program(program)
    , m_descriptor(descriptor)
    , m_streamName(streamName)
{
}

void ForwardedOutput::pass(const char *data, int size)
{
    // Only what still fits under kLimit passes: with 4000 forwarded and 200 offered, 96 pass and
    // 104 count as left out; once at the bound, nothing passes.
    const int passed = int(std::min<qint64>(size, std::max<qint64>(0, kLimit - m_forwarded)));
    m_leftOut += size - passed;
    if (passed <= 0)
        return;
    m_forwarded += passed;
    m_pending.append(data, passed);
    // At the bound nothing more of the line comes: it ends where it was cut.
    const int end = m_forwarded >= kLimit ? m_pending.size() : m_pending.lastIndexOf('\n') + 1;
    // With no newline yet, lastIndexOf gives -1 and end is 0, so the bytes stay pending until
    // their line ends.
    if (end <= 0)
        return;
    QByteArray lines = m_pending.left(end);
    m_pending.remove(0, end);
    if (!lines.endsWith('\n'))
        lines.append('\n');
    BoostLogger::writeBetweenLogLines(m_descriptor, lines);
}

void ForwardedOutput::endLine()
{
    if (m_pending.isEmpty())
        return;
    QByteArray line;
    line.swap(m_pending);
    line.append('\n');
    BoostLogger::writeBetweenLogLines(m_descriptor, line);
}

void ForwardedOutput::finish()
{
    QByteArray lines;
    lines.swap(m_pending);
    if (!lines.isEmpty())
        lines.append('\n');
    if (m_leftOut > 0) {
        lines += QStringLiteral("%1 printed %2 bytes to its standard %3: %4 bytes left out\n")
                         .arg(m_program)
                         .arg(m_forwarded + m_leftOut)
                         .arg(QLatin1String(m_streamName))
                         .arg(m_leftOut)
                         .toLocal8Bit();
        // Cleared so that a later finish() does not report the same dropped bytes again.
        m_leftOut = 0;
    }
    if (!lines.isEmpty())
        BoostLogger::writeBetweenLogLines(m_descriptor, lines);
}
