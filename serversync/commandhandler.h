#pragma once

#include <QMap>
#include <QString>

class Command;
class DataManager;

// Runs the server's commands that the store holds and not yet done, one
// pass per object, and stores each command's outcome for the next report to
// the server. Commands that change the device's identity or role ask for
// the running update to be restarted (restartRequired()).
class CommandHandler
{
public:
    // The store is not owned.
    explicit CommandHandler(DataManager *store);

    // Runs every undone command of the store, in the store's order, and
    // stores the result of each.
    void processUndoneCommands();
    // Runs one command through the command table and fills in its status,
    // details and done flag. Names are compared exactly.
    void handleCommand(Command &command);
    // Logs the outcome and puts it into the command.
    void setCommandResult(Command &command, const QString &status, const QString &details);

    // Set once any command of the pass asked for it.
    bool restartRequired() const { return m_restartRequired; }
    // Set once a command of the pass stored a new product or showcase code.
    bool changedProductCode() const { return m_changedProductCode; }
    bool changedShowcaseCode() const { return m_changedShowcaseCode; }

private:
    enum Handler {
        Echo = 0,
        ChangeProductCode = 1,
        ChangeShowcaseCode = 2,
        SetMainComputer = 3,
        SetFaceDetector = 4
    };

    // Command name -> handler.
    static const QMap<QString, int> m_map;

    void echo(Command &command);
    void changeProductCode(Command &command);
    void changeShowcaseCode(Command &command);
    void setMainComputer(Command &command);
    void setFaceDetector(Command &command);

    // Refuses an empty or blank code, which would leave the device without
    // an identity, "." or "..", which would make its requests ask for
    // another resource, and a code longer than a request line can carry
    // (ServerCode::kMaxBytes). True when the command was refused (and is
    // done); the stored code stays.
    bool refuseUnusableCode(Command &command, const char *what);
    // Ends a command whose new value could not be saved (a full or
    // read-only card) as failed; whether it was saved.
    bool saved(Command &command, bool written, const char *what);

    DataManager *m_store;
    bool m_restartRequired = false;
    bool m_changedProductCode = false;
    bool m_changedShowcaseCode = false;
};
