#pragma once

#include <QString>
#include <QtGlobal>

#include <memory>

class BoostLoggerPrivate;

// The logging back end of the daemon and of the watchdog. Every Qt message
// becomes one line "[time stamp]\t[TAG]\ttext" in a rotating log file and on
// standard output.
//
// The process has one logger, made by the first message that reaches
// boostLoggerMessageHandler. Everything it reads (log location, rotation
// parameters, the "isDebug" setting) is read at that moment, so the start-up
// sets them before it installs the handler:
//
//     BoostLogger::install(logDirectory);   // reads the rotation keys, installs
//
// or, step by step, setFileRotationParams(), setLogLocation() and
// qInstallMessageHandler(boostLoggerMessageHandler).
class BoostLogger
{
public:
    // Built-in rotation parameters; setFileRotationParams() replaces them.
    // rotation_max_files is kept for the settings key "maxLogFilesNum" but
    // limits nothing: the kept files are bounded by their total size only.
    static int rotation_max_files;
    static int rotation_file_size;
    static int rotation_max_total_size;

    // A log file that cannot be made or written is tried again after this
    // wait, doubled after each try that fails up to the longest; meanwhile
    // the lines go to standard output only (see LogFileBackend).
    static int file_retry_first_msecs;
    static int file_retry_max_msecs;

    // Each argument above 0 replaces its member; 0 or less keeps it.
    static void setFileRotationParams(int maxFiles, int fileSize, int maxTotalSize);

    // Where the files go: "<directory>/<programName>__<yyyyMMdd>_<NN>.log". Without
    // a call the directory is the generic data location (the data home) and
    // the name is the executable's file name; an empty programName also means
    // the executable's file name.
    static void setLogLocation(const QString &directory, const QString &programName = QString());

    // Reads "maxLogFilesNum", "maxLogFileSize" and "maxLogsSize" from the
    // program's own settings file (writing the built-in value back for a
    // key that reads 0) and passes the values as read to
    // setFileRotationParams().
    static void applyRotationSettings();

    // The start-up of both programs: applyRotationSettings(), then sets the
    // log location and installs boostLoggerMessageHandler.
    static void install(const QString &logDirectory, const QString &programName = QString());

    // Sets up the process-wide Boost.Log core. Only boostLoggerMessageHandler
    // creates a logger. When the log directory cannot be made or a file cannot
    // be made or written, the console sink keeps working and nothing is
    // thrown.
    BoostLogger();
    ~BoostLogger();

    void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

    // Writes whole lines that are not log lines (what a started program
    // printed) to this process's standard output or error (`descriptor`)
    // between the log's lines. Standard output takes the log's lines in
    // blocks that end anywhere in a line, and under a supervisor both
    // descriptors usually go into the same journal: the console sink is
    // held, and what it has buffered written out, while the lines are
    // written, so they never land inside a log line. Without a logger the
    // lines are written as they are. `lines` ends with a newline.
    static void writeBetweenLogLines(int descriptor, const QByteArray &lines);

private:
    Q_DISABLE_COPY(BoostLogger)
    std::unique_ptr<BoostLoggerPrivate> d;
};

// The Qt message handler of both programs.
void boostLoggerMessageHandler(QtMsgType type, const QMessageLogContext &context,
                               const QString &message);
