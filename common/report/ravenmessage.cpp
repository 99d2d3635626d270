/*
 * Builds a report's event JSON. A text sets "message", and an exception sets the message plus an
 * "exception" entry with its demangled type and a stack from backtrace and dladdr. Tag pairs
 * collect in a map that tagsObject turns into a JSON object, and manipulators get the message
 * itself.
 */
#include "common/report/ravenmessage.h"

#include "common/report/raven.h"

#include <QJsonArray>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

namespace {

// Only the innermost 128 addresses are captured, so deeper stacks are cut.
constexpr int MaxFrames = 128;

QString currentExceptionType()
{
    // Outside a handler there is no current exception, and the type stays empty.
    const std::type_info *type = abi::__cxa_current_exception_type();
    return type ? util_demangle(type->name()) : QString();
}

} // namespace

RavenMessage &RavenMessage::operator<<(const QString &text)
{
    // Each text replaces the message given before.
    m_event[QStringLiteral("message")] = text;
    return *this;
}

// Kept out of line: the first captured address must lie in this operator, so
// that it names the object file of the reporting code.
RavenMessage &RavenMessage::operator<<(const std::exception &exception)
{
    const QString text = QString::fromLocal8Bit(exception.what());
    m_event[QStringLiteral("message")] = text;

    void *addresses[MaxFrames];
    const int count = backtrace(addresses, MaxFrames);

    QString module;
    QJsonArray frames;
    bool first = true;
    for (int i = 0; i < count; ++i) {
        Dl_info info;
        // Addresses that dladdr cannot resolve are skipped and give no frame.
        if (dladdr(addresses[i], &info) == 0)
            continue;
        const QString object = QString::fromLocal8Bit(info.dli_fname ? info.dli_fname : "");
        // The first resolved address is this operator itself. It is left out of the frames, and
        // its object file becomes the exception's module.
        if (first) {
            module = object;
            first = false;
            continue;
        }
        QJsonObject frame;
        // The function name is empty when dladdr gives no symbol name.
        frame[QStringLiteral("function")] = info.dli_sname ? util_demangle(info.dli_sname) : QString();
        frame[QStringLiteral("module")] = object;
        frame[QStringLiteral("in_app")] = false;
        frames.append(frame);
    }

    QJsonObject stacktrace;
    stacktrace[QStringLiteral("frames")] = frames;

    QJsonObject exceptionObject;
    exceptionObject[QStringLiteral("type")] = currentExceptionType();
    exceptionObject[QStringLiteral("stacktrace")] = stacktrace;
    exceptionObject[QStringLiteral("module")] = module;
    exceptionObject[QStringLiteral("value")] = text;

    // The array holds a single exception, so a second exception replaces the first.
    m_event[QStringLiteral("exception")] = QJsonArray{exceptionObject};
    return *this;
}

RavenMessage &RavenMessage::operator<<(const QPair<QString, QString> &tag)
{
    // insert replaces the value of a tag already set, so the last value given for a key wins.
    m_tags.insert(tag.first, tag.second);
    return *this;
}

QJsonObject RavenMessage::tagsObject(const QMap<QString, QString> &tags)
{
    QJsonObject object;
    for (auto it = tags.constBegin(); it != tags.constEnd(); ++it)
        object.insert(it.key(), it.value());
    return object;
}

RavenMessage &RavenMessage::operator<<(RavenMessage &(*manipulator)(RavenMessage &))
{
    // The manipulator's own return value is passed on, so a manipulator such as Raven::send can
    // end the chain.
    return manipulator(*this);
}
