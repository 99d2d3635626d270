#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the Qt log lines written while it exists, from every thread, so
// that a test can check the texts a component logs. Only one may exist at a
// time.
class CapturedMessages
{
public:
    struct Line
    {
        QtMsgType type;
        QString text;
    };

    CapturedMessages()
    {
        QMutexLocker lock(&mutex());
        instance() = this;
        m_previous = qInstallMessageHandler(&CapturedMessages::handle);
    }

    ~CapturedMessages()
    {
        QMutexLocker lock(&mutex());
        qInstallMessageHandler(m_previous);
        instance() = nullptr;
    }

    QList<Line> lines() const
    {
        QMutexLocker lock(&mutex());
        return m_lines;
    }

    QStringList texts(QtMsgType type) const
    {
        QStringList result;
        const QList<Line> all = lines();
        for (const Line &line : all) {
            if (line.type == type)
                result.append(line.text);
        }
        return result;
    }

    // The number of lines of that type containing the fragment.
    int count(QtMsgType type, const QString &fragment) const
    {
        int result = 0;
        const QStringList all = texts(type);
        for (const QString &text : all) {
            if (text.contains(fragment))
                ++result;
        }
        return result;
    }

    bool contains(QtMsgType type, const QString &fragment) const { return count(type, fragment) > 0; }

    void clear()
    {
        QMutexLocker lock(&mutex());
        m_lines.clear();
    }

private:
    static QMutex &mutex()
    {
        static QMutex m;
        return m;
    }

    static CapturedMessages *&instance()
    {
        static CapturedMessages *current = nullptr;
        return current;
    }

    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text)
    {
        QMutexLocker lock(&mutex());
        if (instance())
            instance()->m_lines.append({type, text});
    }

    QtMessageHandler m_previous = nullptr;
    QList<Line> m_lines;
};
