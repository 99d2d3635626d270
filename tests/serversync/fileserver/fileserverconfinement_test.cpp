// The file server serves the content folder only: a folder beside it whose
// name begins with the content folder's name is outside it, whichever way a
// link or a path reaches into it.

#include "tests/support/testenvironment.h"
#include "tests/support/testfiles.h"
#include "tests/support/waituntil.h"
#include "serversync/fileserver/maincomputerservice.h"

#include <QFile>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

struct Answer
{
    // Tells a failed connection apart from a reply whose status line could not be read; status
    // stays 0 in both cases.
    bool connected = false;
    int status = 0;
    QByteArray body;
};

// One GET over a raw socket, the path sent exactly as written; bounded by
// the wait's time-out.
Answer rawGet(quint16 port, const QByteArray &path)
{
    Answer answer;
    QTcpSocket socket;
    QByteArray received;
    bool closed = false;
    // The request is sent only once the socket is connected. "Connection: close" makes the server
    // hang up after its reply, which ends the wait through disconnected.
    QObject::connect(&socket, &QTcpSocket::connected, [&] {
        answer.connected = true;
        socket.write("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, [&] { received += socket.readAll(); });
    QObject::connect(&socket, &QTcpSocket::disconnected, [&] { closed = true; });
    // A socket error ends the wait as a close does, so a refused connection does not wait out the
    // time-out.
    QObject::connect(&socket, &QAbstractSocket::errorOccurred, [&] { closed = true; });
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    (void)waitUntil([&] {
        if (closed)
            return true;
        const int headerEnd = received.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return false;
        // Lower-cased so the header name matches in any case; 15 is the length of
        // "content-length:".
        const QByteArray headers = received.left(headerEnd).toLower();
        const int at = headers.indexOf("content-length:");
        if (at < 0)
            return false;
        const int end = headers.indexOf("\r\n", at);
        const int length = headers.mid(at + 15, end < 0 ? -1 : end - at - 15).trimmed().toInt();
        return received.size() - headerEnd - 4 >= length;
    });
    // Takes bytes that arrived after the last readyRead.
    received += socket.readAll();
    const int headerEnd = received.indexOf("\r\n\r\n");
    if (headerEnd >= 0) {
        // Status is the second word of the first line, so "HTTP/1.1 404 Not Found" gives 404.
        const QList<QByteArray> statusLine = received.left(received.indexOf("\r\n")).split(' ');
        if (statusLine.size() >= 2)
            answer.status = statusLine.at(1).toInt();
        answer.body = received.mid(headerEnd + 4);
    }
    return answer;
}

struct PathCase
{
    const char *name;
    QByteArray path;
    int status;
};

// Lets gtest print a failing case by its name and raw path.
void PrintTo(const PathCase &c, std::ostream *out)
{
    *out << c.name << " " << c.path.constData();
}

const QByteArray kSecret = "the private folder's secret";
const QByteArray kVideo = "a video of the content folder";

// "Content" with "Content-private" and "Contents" beside it, and links out
// of the content folder into both.
class FileServerConfinementTest : public ::testing::TestWithParam<PathCase>
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        QSettings settings;
        // Port 0 leaves the choice of a free port to the system; the port actually bound is read
        // back from the server below.
        settings.setValue(QStringLiteral("fileserverPort"), 0);
        settings.sync();

        const QString content = m_dir.filePath(QStringLiteral("Content"));
        const QString sibling = m_dir.filePath(QStringLiteral("Content-private"));
        ASSERT_TRUE(writeFile(content + QStringLiteral("/clip.mp4"), kVideo));
        ASSERT_TRUE(writeFile(sibling + QStringLiteral("/secret"), kSecret));
        ASSERT_TRUE(writeFile(m_dir.filePath(QStringLiteral("Contents/secret")), kSecret));
        // Links that point out of the content folder: to a file of the sibling, to the sibling
        // itself, and to the folder that only adds an "s".
        ASSERT_TRUE(QFile::link(sibling + QStringLiteral("/secret"), content + QStringLiteral("/x")));
        ASSERT_TRUE(QFile::link(sibling, content + QStringLiteral("/private")));
        ASSERT_TRUE(QFile::link(m_dir.filePath(QStringLiteral("Contents")), content + QStringLiteral("/s")));
        // A relative link, as a copied tree would carry it.
        ASSERT_TRUE(QFile::link(QStringLiteral("../Content-private/secret"), content + QStringLiteral("/rel")));
        // A link whose target is inside the content folder, which must still be served.
        ASSERT_TRUE(QFile::link(content + QStringLiteral("/clip.mp4"), content + QStringLiteral("/alias.mp4")));

        m_service.setContentDirectory(content);
        m_service.setHost(QStringLiteral("127.0.0.1"));
        ASSERT_TRUE(m_service.start());
        const QTcpServer *server = m_service.findChild<QTcpServer *>();
        ASSERT_NE(server, nullptr);
        m_port = server->serverPort();
    }

    // Declared first, so it is in place before the temporary tree and the service are built.
    TestEnvironment m_environment;
    QTemporaryDir m_dir;
    MainComputerService m_service;
    quint16 m_port = 0;
};

} // namespace

TEST_P(FileServerConfinementTest, ServesContentOnly)
{
    const PathCase &c = GetParam();
    const Answer answer = rawGet(m_port, c.path);
    ASSERT_TRUE(answer.connected);
    EXPECT_EQ(answer.status, c.status);
    // No path may leak the secret, whatever its status; a 200 must carry the content video.
    EXPECT_FALSE(answer.body.contains(kSecret));
    if (c.status == 200)
        EXPECT_EQ(answer.body, kVideo);
}

// Each case is named by its own name, so gtest's output shows which path failed.
INSTANTIATE_TEST_SUITE_P(
    Paths, FileServerConfinementTest,
    ::testing::Values(PathCase{"LinkToAFileOfTheSibling", "/x", 404},
                      PathCase{"LinkToTheSibling", "/private/secret", 404},
                      PathCase{"EncodedLinkToTheSibling", "/%70rivate/secret", 404},
                      PathCase{"RelativeLinkIntoTheSibling", "/rel", 404},
                      PathCase{"LinkToAFolderNamedWithAnS", "/s/secret", 404},
                      PathCase{"UpAndIntoTheSibling", "/../Content-private/secret", 404},
                      PathCase{"EncodedUpAndIntoTheSibling", "/%2e%2e/Content-private/secret", 404},
                      PathCase{"LinkThatStaysInside", "/alias.mp4", 200},
                      PathCase{"PlainFile", "/clip.mp4", 200}),
    [](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });
