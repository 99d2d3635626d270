// The read buffer of a reply holds only where Qt's HTTP reply announces
// each start of its request: the linked Qt's reply must, and a reply class
// without the announcement is named in the log.
#include "common/net/replyreadbuffer.h"
#include "tests/support/logcapture.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>

namespace {

const QString MissingSignal = QStringLiteral("has no signal startHttpRequest()");

TEST(ReplyReadBuffer, TheLinkedQtsHttpReplyAnnouncesEachRequestStart)
{
    LogCapture log;
    QNetworkAccessManager manager;
    // Gone before the event loop turns: the request never leaves.
    const std::unique_ptr<QNetworkReply> reply(
        manager.post(QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1/"))), QByteArray("{}")));
    EXPECT_TRUE(announcesRequestStarts(*reply->metaObject())) << reply->metaObject()->className();
    EXPECT_TRUE(httpRepliesAnnounceRequestStarts());
    EXPECT_TRUE(log.textsContaining(MissingSignal).isEmpty());
}

TEST(ReplyReadBuffer, AReplyClassWithoutTheAnnouncementIsNamedInTheLog)
{
    LogCapture log;
    EXPECT_FALSE(announcesRequestStarts(QNetworkReply::staticMetaObject));
    const QStringList warnings = log.textsContaining(MissingSignal);
    ASSERT_EQ(warnings.size(), 1);
    EXPECT_TRUE(warnings.first().contains(QLatin1String("QNetworkReply"))) << warnings.first().toStdString();
    EXPECT_EQ(log.lines().first().type, QtWarningMsg);
}

} // namespace
