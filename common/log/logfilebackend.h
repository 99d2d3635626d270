#pragma once

#include <QByteArray>
#include <QDate>
#include <QString>
#include <QtGlobal>

#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/shared_ptr.hpp>

// The log files of a program, "<directory>/<programName>__<yyyyMMdd>_<NN>.log"
// (NN of two digits at least), one record a line. The current file is left
// for a new one before a line that would take it to the rotation size, and
// at the first line of a new day (Clock::now()). A new file's number is one
// past the highest that a file (or anything else) of the name pattern has
// in the directory, of any date, and never below the one of the file made
// before it: each start, and each new day, goes on counting. The files left
// are handed to Boost.Log's file collector, which removes the oldest while
// they pass the bound less one file's size (`maxTotalSize - rotationSize`):
// the current file, never among them, has that room, so all of them
// together stay within `maxTotalSize`. The file just left is always kept
// (a bound below two files' size keeps it beside the current one), and the
// files of earlier runs are counted from the first file this run leaves.
//
// A card gone read-only or out of inodes cannot take a new file: that is
// not tried again for every line that comes. The lines go to the other
// sinks only (standard output) until the next try, after a wait that
// doubles from `retryFirstMsecs` up to `retryMaxMsecs` (Clock::steadyMsecs())
// for as long as the tries fail, and is back to its first length once a
// file was made. A try that failed takes no number: the next try makes the
// same name (unless another file took it meanwhile), so the file made once
// there is room has the number after the last file there. A line that
// cannot be written to the current file (a card out of blocks) is lost,
// its part in the file cut off; the next line is tried on the same file,
// which takes no number and no inode. Each run of failures is told once on
// standard error (the logger cannot log about itself).
class LogFileBackend
        : public boost::log::sinks::basic_formatted_sink_backend<char, boost::log::sinks::synchronized_feeding>
{
public:
    struct Parameters
    {
        QString directory;
        QString programName;
        qint64 rotationSize = 0;
        qint64 maxTotalSize = 0;
        qint64 retryFirstMsecs = 0;
        qint64 retryMaxMsecs = 0;
    };

    // Registers the files of earlier runs with the collector; nothing is
    // opened before the first line. May throw what the collector throws.
    explicit LogFileBackend(const Parameters &parameters);
    ~LogFileBackend();

    LogFileBackend(const LogFileBackend &) = delete;
    LogFileBackend &operator=(const LogFileBackend &) = delete;

    void consume(const boost::log::record_view &record, const string_type &line);

private:
    QString fileName(const QDate &date, int number) const;
    int highestNumber() const;
    bool openFile(const QDate &today, int &error);
    void closeFile();
    void leaveFile();
    void failed(int error);

    Parameters m_parameters;
    boost::shared_ptr<boost::log::sinks::file::collector> m_collector;
    QByteArray m_pattern; // in the collector's terms, to register files

    int m_fd = -1;
    // The current file.
    QString m_path;
    QDate m_date;
    qint64 m_size = 0;
    // The lowest number of the next new file.
    int m_nextNumber = 0;

    bool m_writeFailing = false;
    bool m_failing = false;
    qint64 m_retryDelay = 0;
    qint64 m_nextTry = 0;
};
