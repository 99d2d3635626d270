#pragma once

#include <QtGlobal>

class QNetworkReply;
struct QMetaObject;

// Bounds what an HTTP reply holds of its answer to size bytes, whatever the
// sender's pace.
//
// QNetworkReply::setReadBufferSize alone does not do that. Qt 5 reads the
// socket in a thread of its own and hands the buffer size to that thread
// only while a request is under way: a request with a body (a POST) starts
// from the event loop after post() returned, and every redirect starts a new
// one, and neither learns a size set before. Unbounded, that thread sends
// every piece it reads to the reply at once, and the reply, which announces
// readyRead only once no piece is still queued, buffers an answer sent
// faster than the event loop takes its pieces without ever saying so.
//
// So the size is set now and again right after each start of a request.
// What can still pass unbounded is what arrives between the start and the
// next turn of the event loop; Qt's thread later counts those bytes, once
// read, as room for as many more, so they widen that request's bound for
// good. A POST's answer comes only after its body, which goes out through
// the event loop, so nothing arrives early; the start of a redirect's
// request races the server's answer, which a thread that stays in its event
// loop wins by far.
void limitReplyReadBuffer(QNetworkReply *reply, qint64 size);

// Whether replies of the class replyClass announce each start of their
// request to Qt's network thread (Qt 5.15's HTTP reply does, with its
// signal startHttpRequest(), on which the bound above relies); logs a
// warning when they do not.
bool announcesRequestStarts(const QMetaObject &replyClass);

// The same for the HTTP reply of the linked Qt, looked at once per process
// on a reply whose request never starts (nothing goes out), and the answer
// of that look ever after. Each owner of a network access manager asks at
// its start, so that a Qt without the signal says so in the log before the
// first answer is read.
bool httpRepliesAnnounceRequestStarts();
