#pragma once
// Shared fixture pieces for tests of the coordination state: a capture trace
// sink, a scripted clock source, and a view of both registries read back
// through TraceAppFuncHandle.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/CaptureTraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"

namespace dbftest {

struct Registries {
    std::vector<std::string> running;
    std::vector<std::string> suspended;
};

// Reads both registries through the proxy's own listing, written into a
// sink of its own so that the test's capture is left as it was.
inline Registries ReadRegistries(const std::shared_ptr<FrameUtil::TraceSink>& restore) {
    const std::string kRunning = "[TraceAppFuncHandle.m_vecAppFuncHandle][view]: ";
    const std::string kSuspended = "[TraceAppFuncHandle.m_vecSuspentFuncHandle][view]: ";
    auto listing = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(listing);
    DBBACKUP_FRAME::CDBBackupFrameProxy::Instance()->TraceAppFuncHandle("view");
    FrameUtil::SetTraceSink(restore);
    Registries r;
    for (const std::string& line : listing->Texts()) {
        if (line.compare(0, kRunning.size(), kRunning) == 0) r.running.push_back(line.substr(kRunning.size()));
        if (line.compare(0, kSuspended.size(), kSuspended) == 0)
            r.suspended.push_back(line.substr(kSuspended.size()));
    }
    return r;
}

class ProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        trace = std::make_shared<FrameUtil::CaptureTraceSink>();
        FrameUtil::SetTraceSink(trace);
        clock = std::make_shared<FrameUtil::ScriptedBackupClock>();
        FrameUtil::SetBackupClockSource(clock);
        DBBACKUP_FRAME::CDBBackupFrameProxy::Destroy();
    }
    void TearDown() override {
        DBBACKUP_FRAME::CDBBackupFrameProxy::Destroy();
        FrameUtil::SetBackupClockSource(nullptr);
        FrameUtil::SetTraceSink(nullptr);
    }
    static DBBACKUP_FRAME::CDBBackupFrameProxy& Proxy() {
        return *DBBACKUP_FRAME::CDBBackupFrameProxy::Instance();
    }
    Registries Read() { return ReadRegistries(trace); }

    std::shared_ptr<FrameUtil::CaptureTraceSink> trace;
    std::shared_ptr<FrameUtil::ScriptedBackupClock> clock;
};

}  // namespace dbftest
