#pragma once

// Helpers that the store's operations share: how values are bound, how
// date-times are stored and read back, where stored file names lie, and how
// a failed statement is logged.

#include <QDateTime>
#include <QSqlError>
#include <QString>
#include <QVariant>

#include <string>

class QSqlQuery;

namespace SqlHelpers {

// ---- Binding --------------------------------------------------------------

// Qt's SQLite driver binds a null QString as NULL: an empty text (an unset
// showcase or product code, an empty name) must be bound as the empty text
// instead, so that it satisfies NOT NULL and an unset code is the same empty
// text both when a row is stored and when it is looked up.
QString boundText(const QString &text);
QString boundText(const std::string &text);

// A text bound as SQL NULL (of text type) when it is null.
QVariant textOrNull(const QString &text);

// ---- Date-times -----------------------------------------------------------

// `time` as the tables keep date-times: its own wall-clock time, without
// zone ("yyyy-MM-ddThh:mm:ss.zzz"); a null text for an invalid date-time.
QString storedDateTime(const QDateTime &time);

// A server date-time (cut at the first "+", see parseServerDateTime) in the
// stored form. For NOT NULL columns an empty or unreadable text is stored as
// the empty text, which no time window ever contains; for the others as NULL.
QString storedServerDateTime(const std::string &text);
QVariant storedServerDateTimeOrNull(const std::string &text);

// A stored date-time read back; also reads the form SQLite writes itself
// (a blank instead of the "T").
QDateTime readDateTime(const QVariant &value);

// The whole-second ISO text of a stored date-time, without zone; empty for
// NULL or an unreadable value.
std::string isoText(const QVariant &value);

// Whole seconds of a date-time in SQL. strftime('%s', ...) gives text, and
// texts compare digit by digit ("946684800" after "1700000000"): the number
// is compared, so that a date before September 2001 (nine digits) still
// lies before now. NULL and unreadable values stay NULL and satisfy no
// comparison.
QString sqlSeconds(const QString &dateTime);
// The same whole seconds of a local date-time in C++: those of its
// wall-clock date and time, as sqlSeconds() counts a stored text.
qint64 wallClockSeconds(const QDateTime &time);

// The second it is now by the store's clock (Clock::now()), counted as
// sqlSeconds() counts a stored text. A query of "now" binds it instead of
// asking SQLite for its own time, so that all of the store, and the answers
// built from kept rows, go by one clock, the one that tests pin.
qint64 nowSeconds();

// The row's window [start, finish] holds the second bound to ":now" and
// ":now2" (see bindNow); both ends count.
QString sqlActiveNow(const QString &start, const QString &finish);
// Binds nowSeconds(), read once, to ":now" and ":now2".
void bindNow(QSqlQuery &query);

// ---- Paths ----------------------------------------------------------------

// A file name (or a source relative to its directory, as the tables store
// it) under `directory`, in clean form.
QString joinPath(const QString &directory, const QString &name);

// The archive ("<directory>.zip") that lies beside a template directory.
QString archivePath(QString directory);

// ---- Failure logs ---------------------------------------------------------

// A critical line with the message and the error, then the statement.
void logQueryFailure(const char *message, const QSqlQuery &query);

// One warning line with the message, the error text and the statement.
void logQueryWarning(const char *message, const QSqlQuery &query);

// The failure of a statement inside a write, kept so that it is logged
// after the transaction was rolled back.
class QueryFailure
{
public:
    void record(const QSqlQuery &query);
    bool failed() const { return m_failed; }
    // As logQueryFailure, when a failure was recorded.
    void log(const char *message) const;

private:
    bool m_failed = false;
    QSqlError m_error;
    QString m_lastQuery;
};

} // namespace SqlHelpers
