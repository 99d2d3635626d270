#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// What a started program prints to one of its streams, passed on to this
// process's own standard output or error. A program's output goes wherever
// the daemon's goes (under a supervisor, its journal), beside the log's
// lines:
// - it is passed on in whole lines, between whole log lines
//   (BoostLogger::writeBetweenLogLines), never in the middle of one; a last
//   line without its newline gets one;
// - at most kLimit bytes of it per start, so that one that prints without
//   end does not fill the journal. A line that the bound cuts ends there;
//   the rest is dropped, and one line at the stream's end says how many
//   bytes were left out.
class ForwardedOutput
{
public:
    static constexpr int kLimit = 4096;

    // `streamName` ("output", "error") names the program's stream in the
    // line that tells what was left out.
    ForwardedOutput(const QString &program, int descriptor, const char *streamName);

    ForwardedOutput(const ForwardedOutput &) = delete;
    ForwardedOutput &operator=(const ForwardedOutput &) = delete;

    // What was read from the program's stream, in the order it came.
    void pass(const char *data, int size);
    // Passes on a line the program left unfinished (it ended, and what it
    // left running may go on printing).
    void endLine();
    // At the stream's end: the unfinished line, and what was left out.
    void finish();

private:
    QString m_program;
    int m_descriptor;
    const char *m_streamName;
    qint64 m_forwarded = 0;
    qint64 m_leftOut = 0;
    // The beginning of a line, waiting for its end.
    QByteArray m_pending;
};
