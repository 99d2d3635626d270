#pragma once

// A KNetworkAccessManager for a test: it records the replies it finished,
// and when it goes it puts back the manager's process-wide settings (the
// inactivity time-out, the answer cap, the rate floor), so that what one
// test set does not reach the next one in the same binary.
//
//   ManagerUnderTest manager;
//   KNetworkAccessManager::setMaximumAnswerSize(4 << 20);
//   QNetworkReply *reply = manager.postJson(server.url("/api/v4/screen/1"), "{}");
//   ASSERT_TRUE(QTest::qWaitFor([&] { return manager.hasFinished(reply); }, 60000));

#include "serversync/knetworkaccessmanager.h"

#include <QList>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <algorithm>
#include <memory>

class ManagerUnderTest
{
public:
    ManagerUnderTest()
        : m_manager(std::make_unique<KNetworkAccessManager>())
    {
        QObject::connect(m_manager.get(), &QNetworkAccessManager::finished, m_manager.get(),
                         [this](QNetworkReply *reply) { m_finished.append(reply); });
    }

    ~ManagerUnderTest()
    {
        m_manager.reset();
        KNetworkAccessManager::setInactivityTimeout(KNetworkAccessManager::DefaultInactivityTimeout);
        KNetworkAccessManager::setMaximumAnswerSize(-1);
        KNetworkAccessManager::setRateFloor(-1, -1);
    }

    ManagerUnderTest(const ManagerUnderTest &) = delete;
    ManagerUnderTest &operator=(const ManagerUnderTest &) = delete;

    KNetworkAccessManager *operator->() const { return m_manager.get(); }
    KNetworkAccessManager *get() const { return m_manager.get(); }

    QNetworkReply *postJson(const QUrl &url, const QByteArray &body) const
    {
        QNetworkRequest request(url);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        return m_manager->post(request, body);
    }

    // A reply the manager deleted reads as null here, so that a new reply
    // at its address is not taken for it.
    const QList<QPointer<QNetworkReply>> &finished() const { return m_finished; }
    bool hasFinished(const QNetworkReply *reply) const
    {
        return reply && std::any_of(m_finished.cbegin(), m_finished.cend(), [reply](const QPointer<QNetworkReply> &done) {
                   return done.data() == reply;
               });
    }

private:
    std::unique_ptr<KNetworkAccessManager> m_manager;
    QList<QPointer<QNetworkReply>> m_finished;
};
