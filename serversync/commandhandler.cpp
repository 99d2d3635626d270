/*
 * Runs the server's queued commands against the settings store and records an outcome on each.
 * processUndoneCommands() fetches the undone commands, passes each through handleCommand(), which
 * looks its name up in m_map and calls one handler, then writes the command back to the store.
 * Every path ends by setting status and details through setCommandResult() and marking the command
 * done. The code changers first pass refuseUnusableCode(), every setter's result goes through
 * saved(), and successful changes raise the flags the caller reads after the pass.
 */
#include "serversync/commandhandler.h"

#include "syncmodel/command.h"
#include "syncmodel/servercode.h"
#include "store/datamanager.h"

#include <QDebug>

namespace {

const char kNotSupported[] = "Command is not supported";

QString flagText(bool flag)
{
    // Previous flag values are reported to the server as "1" or "0".
    return flag ? QStringLiteral("1") : QStringLiteral("0");
}

// A text of the server's for a log line: a parameter may be megabytes.
QString loggedText(const QString &text)
{
    constexpr int kLoggedLength = 100;
    if (text.size() <= kLoggedLength)
        return text;
    // E.g. a 250-character ASCII text logs as its first 100 characters and "... (250 bytes in
    // all)"; the count is of the whole text in UTF-8, so it can exceed the character count.
    return QStringLiteral("%1... (%2 bytes in all)").arg(text.left(kLoggedLength)).arg(text.toUtf8().size());
}

// The parameter as a decimal integer; anything else, a number that does not
// fit included, reads as 0.
bool flagParameter(const QString &param)
{
    bool ok = false;
    const int value = param.toInt(&ok, 10);
    // "1" and "-3" give true; "0", "yes" and an empty parameter give false.
    return ok && value != 0;
}

} // namespace

// Keys are matched exactly and case-sensitively; each value is a Handler that handleCommand()
// switches on.
const QMap<QString, int> CommandHandler::m_map = {
    {QStringLiteral("ECHO"), CommandHandler::Echo},
    {QStringLiteral("CHANGE_PRODUCT_CODE"), CommandHandler::ChangeProductCode},
    {QStringLiteral("CHANGE_SHOWCASE_CODE"), CommandHandler::ChangeShowcaseCode},
    {QStringLiteral("SET_MAIN_COMPUTER"), CommandHandler::SetMainComputer},
    {QStringLiteral("SET_FACE_DETECTOR"), CommandHandler::SetFaceDetector},
};

CommandHandler::CommandHandler(DataManager *store)
    : m_store(store)
{
}

void CommandHandler::processUndoneCommands()
{
    qInfo() << "Getting undone commands from database";
    QList<Command> commands = m_store->undoneCommands();
    if (commands.isEmpty()) {
        qInfo() << "No undone commands";
        return;
    }
    for (Command &command : commands) {
        handleCommand(command);
        // Written after handling so the store gets the status, details and done flag just set; a
        // failed command is written back too.
        m_store->updateCommandResult(command);
    }
}

void CommandHandler::handleCommand(Command &command)
{
    const auto found = m_map.constFind(command.name);
    if (found == m_map.constEnd()) {
        qWarning() << "Command is not supported - " << command.name;
        // An unknown name is answered, not skipped: it fails with kNotSupported and is marked done
        // like any handled command.
        setCommandResult(command, Command::FAILED, QLatin1String(kNotSupported));
        command.done = true;
        return;
    }
    switch (found.value()) {
    case Echo:
        echo(command);
        break;
    case ChangeProductCode:
        changeProductCode(command);
        break;
    case ChangeShowcaseCode:
        changeShowcaseCode(command);
        break;
    case SetMainComputer:
        setMainComputer(command);
        break;
    case SetFaceDetector:
        setFaceDetector(command);
        break;
    }
}

void CommandHandler::setCommandResult(Command &command, const QString &status, const QString &details)
{
    // Each text but the status is shortened by loggedText(), so a parameter of megabytes stays a
    // short log line; the command itself keeps the full details.
    qDebug() << "Command::" << loggedText(command.name) << "(" << loggedText(command.id) << ")"
             << "::" << loggedText(command.param) << " -> " << status << " / " << loggedText(details);
    command.status = status;
    command.details = details;
}

void CommandHandler::echo(Command &command)
{
    // Echo answers with its own parameter as details and always succeeds.
    setCommandResult(command, Command::SUCCESS, command.param);
    command.done = true;
}

bool CommandHandler::refuseUnusableCode(Command &command, const char *what)
{
    // A usable code passes untouched; the branches below only choose the wording of the refusal:
    // blank first, then too long, then any other reason.
    if (ServerCode::isUsable(command.param))
        return false;
    if (command.param.trimmed().isEmpty()) {
        qWarning() << "Refusing" << command.name << "with an empty parameter: the" << what << "stays";
        setCommandResult(command, Command::FAILED,
                         QStringLiteral("Refused: the new %1 is empty").arg(QLatin1String(what)));
    } else if (!ServerCode::fitsRequestLine(command.param)) {
        // Counted in UTF-8 bytes, the unit of ServerCode::kMaxBytes, not in characters.
        const int bytes = command.param.toUtf8().size();
        qWarning() << "Refusing" << command.name << "with a parameter of" << bytes << "bytes, longer than the"
                   << ServerCode::kMaxBytes << "a code may have: the" << what << "stays";
        setCommandResult(command, Command::FAILED,
                         QStringLiteral("Refused: the new %1 is %2 bytes long, longer than the %3 bytes a code may "
                                        "have")
                             .arg(QLatin1String(what))
                             .arg(bytes)
                             .arg(ServerCode::kMaxBytes));
    } else {
        qWarning() << "Refusing" << command.name << "with the parameter" << command.param << ": the" << what
                   << "stays";
        setCommandResult(command, Command::FAILED,
                         QStringLiteral("Refused: the new %1 \"%2\" cannot be a code")
                             .arg(QLatin1String(what), command.param));
    }
    command.done = true;
    return true;
}

// The store's setters answer false for a value it already holds as for one
// it could not save, so callers pass "unchanged or written".
bool CommandHandler::saved(Command &command, bool written, const char *what)
{
    // True means the store holds the wanted value, whether it was just written or already there.
    if (written)
        return true;
    // The store took the change back: the server must not count on it.
    qWarning() << command.name << "failed: the new" << what << "could not be saved to the settings file";
    setCommandResult(command, Command::FAILED,
                     QStringLiteral("Not saved: the settings file could not be written (the %1 stays)")
                         .arg(QLatin1String(what)));
    command.done = true;
    return false;
}

void CommandHandler::changeProductCode(Command &command)
{
    if (refuseUnusableCode(command, "product code"))
        return;
    const QString previous = m_store->productCode();
    // The setter runs only when the code differs, so an unchanged code is not written and cannot
    // fail as a save.
    if (!saved(command, previous == command.param || m_store->setProductCode(command.param), "product code"))
        return;
    // Details carry the code that was replaced, e.g. "17" after a change from 17 to 18; an
    // unchanged code also succeeds, with its own value.
    setCommandResult(command, Command::SUCCESS, previous);
    command.done = true;
    // Raised even when the code was already stored, so resending the same code still asks for a
    // restart.
    m_restartRequired = true;
    m_changedProductCode = true;
}

void CommandHandler::changeShowcaseCode(Command &command)
{
    if (refuseUnusableCode(command, "showcase code"))
        return;
    const QString previous = m_store->showcaseCode();
    if (!saved(command, previous == command.param || m_store->setShowcaseCode(command.param), "showcase code"))
        return;
    setCommandResult(command, Command::SUCCESS, previous);
    command.done = true;
    m_restartRequired = true;
    m_changedShowcaseCode = true;
}

void CommandHandler::setMainComputer(Command &command)
{
    const bool previous = m_store->isMainComputer();
    // A parameter that is not a nonzero integer turns the role off.
    const bool wanted = flagParameter(command.param);
    if (!saved(command, previous == wanted || m_store->setMainComputer(wanted), "main computer flag"))
        return;
    setCommandResult(command, Command::SUCCESS, flagText(previous));
    command.done = true;
    m_restartRequired = true;
}

void CommandHandler::setFaceDetector(Command &command)
{
    const bool previous = m_store->isFaceDetectorOn();
    const bool wanted = flagParameter(command.param);
    if (!saved(command, previous == wanted || m_store->setIsFaceDetectorOn(wanted), "face detector flag"))
        return;
    setCommandResult(command, Command::SUCCESS, flagText(previous));
    // Unlike the other changes, the face detector asks for no restart.
    command.done = true;
}
