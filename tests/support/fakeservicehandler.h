#pragma once

#include "schema/KivoService.h"

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// A service implementation that answers fixed values and records what it
// was called with.
class FakeServiceHandler : public kivara::KivoServiceIf
{
public:
    // Method names in the order they were called. Only heartbeat appends under callsMutex.
    std::vector<std::string> calls;
    std::mutex callsMutex;
    int32_t lastPort = 0;
    kivara::KivoClientType::type lastClientType = {};
    // getInfo throws before it fills info, so the caller's object keeps its previous name and
    // price.
    bool failGetInfo = false;
    bool failUnsubscribe = false;

    void subscribe(const int32_t port, const kivara::KivoClientType::type clientType) override
    {
        calls.push_back("subscribe");
        lastPort = port;
        lastClientType = clientType;
    }
    // The bool argument is ignored. The call and its port are recorded even when failUnsubscribe
    // makes it throw.
    void unsubscribe(const int32_t port, const bool) override
    {
        calls.push_back("unsubscribe");
        lastPort = port;
        if (failUnsubscribe)
            throw std::runtime_error("unsubscribe failed");
    }
    void nextVideo(kivara::Content &) override { calls.push_back("nextVideo"); }
    void nextSpecialVideo(kivara::Content &) override { calls.push_back("nextSpecialVideo"); }
    void getInfo(kivara::ProductInfo &info) override
    {
        calls.push_back("getInfo");
        if (failGetInfo)
            throw std::runtime_error("database is gone");
        // Fixed product: name "Kettle", price 1299.
        info.name = "Kettle";
        info.price = 1299;
    }
    bool hasProductInfo() override { return true; }
    // Always reports 5 errors.
    int32_t getAllErrors() override { return 5; }
    void updateSettings(const kivara::KivaraSettings &) override {}
    void getSettings(kivara::KivaraSettings &) override {}
    void activeTemplate(std::string &path) override { path = "/data/template_3"; }
    void getUpdateLogTail(std::vector<std::string> &, const int32_t) override {}
    bool isUpdating() override { return false; }
    void getGroup(kivara::Group &group) override { group.name = "Kitchen"; }
    bool hasGroup() override { return true; }
    void getScheduledUpdateTime(std::string &) override {}
    void resetScheduledUpdateTime() override {}
    void recordEvent(const kivara::EventType::type, const int32_t) override {}
    void heartbeat() override
    {
        std::lock_guard<std::mutex> lock(callsMutex);
        calls.push_back("heartbeat");
    }
    int32_t getUpdateTriesCount() override { return 0; }
    void appUpdate(kivara::AppUpdate &) override {}
    bool hasSpecialVideos() override { return false; }
    void nextSpecialVideoName(std::string &) override {}
    void activeContent(std::vector<kivara::Content> &) override {}
};
