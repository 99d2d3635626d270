#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <initializer_list>
#include <mutex>

// Collects the Qt log lines written while it exists, from every thread, so
// that a test can check the texts a component logs. Captures nest: an inner
// one sees the lines of its own lifetime, the outer ones see them too. Lines
// above debug level still reach the handler that was installed before, so
// that a failing test shows them.
class LogCapture
{
public:
    struct Line
    {
        QtMsgType type;
        QString text;
    };

    LogCapture()
    {
        std::lock_guard<std::mutex> lock(mutex());
        m_outer = current();
        current() = this;
        if (!m_outer)
            m_previous = qInstallMessageHandler(&LogCapture::handle);
    }

    ~LogCapture()
    {
        std::lock_guard<std::mutex> lock(mutex());
        current() = m_outer;
        if (!m_outer)
            qInstallMessageHandler(m_previous);
    }

    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QList<Line> lines() const
    {
        std::lock_guard<std::mutex> lock(mutex());
        return m_lines;
    }

    // Every text, whatever its type.
    QStringList texts() const
    {
        QStringList result;
        for (const Line &line : lines())
            result.append(line.text);
        return result;
    }

    QStringList texts(QtMsgType type) const
    {
        QStringList result;
        for (const Line &line : lines()) {
            if (line.type == type)
                result.append(line.text);
        }
        return result;
    }

    // The texts of any type that contain the fragment.
    QStringList textsContaining(const QString &fragment) const { return texts().filter(fragment); }
    bool contains(const QString &fragment) const { return !textsContaining(fragment).isEmpty(); }

    // The number of lines of that type that contain every one of the pieces.
    int count(QtMsgType type, const QStringList &pieces) const
    {
        int result = 0;
        for (const QString &text : texts(type)) {
            bool all = true;
            for (const QString &piece : pieces)
                all = all && text.contains(piece);
            result += all ? 1 : 0;
        }
        return result;
    }
    int count(QtMsgType type, std::initializer_list<QString> pieces) const
    {
        return count(type, QStringList(pieces));
    }
    int count(QtMsgType type, const QString &fragment) const { return count(type, QStringList{fragment}); }

    bool contains(QtMsgType type, const QStringList &pieces) const { return count(type, pieces) > 0; }
    bool contains(QtMsgType type, std::initializer_list<QString> pieces) const
    {
        return count(type, QStringList(pieces)) > 0;
    }
    bool contains(QtMsgType type, const QString &fragment) const { return count(type, fragment) > 0; }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        m_lines.clear();
    }

private:
    // A standard mutex, so that thread sanitizers see the lock.
    static std::mutex &mutex()
    {
        static std::mutex m;
        return m;
    }

    static LogCapture *&current()
    {
        static LogCapture *innermost = nullptr;
        return innermost;
    }

    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        LogCapture *outermost = nullptr;
        for (LogCapture *capture = current(); capture; capture = capture->m_outer) {
            capture->m_lines.append({type, text});
            outermost = capture;
        }
        // Debug lines (bodies, URLs, loop iterations) would drown the output.
        if (outermost && outermost->m_previous && type != QtDebugMsg)
            outermost->m_previous(type, context, text);
    }

    LogCapture *m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
    QList<Line> m_lines;
};
