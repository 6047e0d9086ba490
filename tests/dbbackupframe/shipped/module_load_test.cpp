// The shipped module in a host process: loading registers its two commands
// with the framework, unloading removes them, ends what the module started
// and really unmaps the module.
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/asn/asn_frame_dbbackup.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/logtask/LogTask.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/OvexProc.h"
#include "platform/testing/CaptureTraceSink.h"
#include "platform/testing/ScriptedBackupClock.h"
#include "support/Eventually.h"

namespace {

const char* g_pszModulePath = nullptr;

constexpr std::uint32_t kCleanEnv = 4193195;
constexpr std::uint32_t kCancelCleanEnv = 4193196;
constexpr std::int32_t kCleanEnvTimeout = 0x47FEE94A;

// Symbols of the module, reached as a host that links only the platform
// library reaches them.
constexpr char kGuardCtor[] =
    "_ZN14DBBACKUP_FRAME13DBBackupGuardC1ERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";
constexpr char kGuardDtor[] = "_ZN14DBBACKUP_FRAME13DBBackupGuardD1Ev";
constexpr char kProxyInstance[] = "_ZN14DBBACKUP_FRAME19CDBBackupFrameProxy8InstanceEv";
constexpr char kProxyPushAppFuncHandle[] =
    "_ZN14DBBACKUP_FRAME19CDBBackupFrameProxy17PushAppFuncHandleERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEE";

template <class F>
F Symbol(void* pModule, const char* pszName) {
    void* p = dlsym(pModule, pszName);
    if (p == nullptr) throw std::runtime_error(std::string("missing symbol ") + pszName);
    return reinterpret_cast<F>(p);
}

// Constructs and destroys one DBBackupGuard of the loaded module (a guard
// holds one pointer).
void RunGuard(void* pModule, const std::string& strName) {
    using Ctor = void (*)(void*, const std::string&);
    using Dtor = void (*)(void*);
    alignas(void*) unsigned char storage[sizeof(void*)];
    Symbol<Ctor>(pModule, kGuardCtor)(storage, strName);
    Symbol<Dtor>(pModule, kGuardDtor)(storage);
}

std::size_t RunningCheckTimeFlagPollers() {
    std::size_t n = 0;
    for (const LogTask::Status& status : LogTask::Running()) {
        if (status.name == "CheckTimeFlag") ++n;
    }
    return n;
}

bool IsModuleMapped() {
    void* pHandle = dlopen(g_pszModulePath, RTLD_NOW | RTLD_NOLOAD);
    if (pHandle == nullptr) return false;
    dlclose(pHandle);
    return true;
}

std::vector<OvexCmdRegistryEvent> EventsSince(std::size_t nFirst) {
    std::vector<OvexCmdRegistryEvent> all = OvexCmdRegistryEvents();
    return std::vector<OvexCmdRegistryEvent>(all.begin() + static_cast<std::ptrdiff_t>(nFirst), all.end());
}

std::string MessageType(OvexAsnFactory pFactory) {
    if (pFactory == nullptr) return "(none)";
    std::unique_ptr<AsnType> pMsg(pFactory());
    return pMsg->typeName();
}

class ModuleLoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_pszModulePath, nullptr) << "pass the path of libdbbackupframe.so as the first argument";
        ASSERT_FALSE(IsModuleMapped());
        m_nFirstEvent = OvexCmdRegistryEvents().size();
        m_pModule = dlopen(g_pszModulePath, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_pModule, nullptr) << dlerror();
    }
    void TearDown() override {
        if (m_pModule != nullptr) dlclose(m_pModule);
    }
    void Unload() {
        ASSERT_EQ(dlclose(m_pModule), 0) << dlerror();
        m_pModule = nullptr;
    }

    void* m_pModule = nullptr;
    std::size_t m_nFirstEvent = 0;
};

TEST_F(ModuleLoad, RegistersCleanEnvironmentThenCancelWithTheirArguments) {
    EXPECT_EQ(OvexRegisteredCmdCodes(), (std::vector<std::uint32_t>{kCleanEnv, kCancelCleanEnv}));
    const std::vector<OvexCmdRegistryEvent> loaded = EventsSince(m_nFirstEvent);
    ASSERT_EQ(loaded.size(), 2u);

    struct Expected {
        std::uint32_t code;
        std::string req;
        std::string res;
    };
    const Expected expected[] = {{kCleanEnv, "AsnCleanEnvReq", "AsnCleanEnvRes"},
                                 {kCancelCleanEnv, "AsnCancelCleanEnvReq", "(none)"}};
    OvexTaskMgr mgr;
    for (std::size_t i = 0; i < 2; ++i) {
        const OvexAsnCmdEntry& e = loaded[i].entry;
        EXPECT_EQ(loaded[i].eKind, OvexCmdRegistryEvent::Registered);
        EXPECT_EQ(e.nCmdCode, expected[i].code);
        EXPECT_EQ(MessageType(e.pReqFactory), expected[i].req);
        EXPECT_EQ(MessageType(e.pResFactory), expected[i].res);
        EXPECT_EQ(e.nCmdAttr, 200);
        EXPECT_FALSE(e.bCmdFlag);
        EXPECT_NE(e.pHandler, nullptr);
        ASSERT_NE(e.pTaskFactory, nullptr);
        std::unique_ptr<OvexGnlTask> pTask(e.pTaskFactory(mgr));
        EXPECT_EQ(pTask->Name(), "OvexGnlTask");
        EXPECT_EQ(&pTask->TaskMgr(), &mgr);
    }
    EXPECT_EQ(loaded[0].entry.pTaskFactory, loaded[1].entry.pTaskFactory);
    EXPECT_NE(loaded[0].entry.pHandler, loaded[1].entry.pHandler);

    Unload();

    EXPECT_TRUE(OvexRegisteredCmdCodes().empty());
    const std::vector<OvexCmdRegistryEvent> all = EventsSince(m_nFirstEvent);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2].eKind, OvexCmdRegistryEvent::Unregistered);
    EXPECT_EQ(all[2].entry.nCmdCode, kCancelCleanEnv);
    EXPECT_EQ(all[2].entry.pHandler, loaded[1].entry.pHandler);
    EXPECT_EQ(all[3].eKind, OvexCmdRegistryEvent::Unregistered);
    EXPECT_EQ(all[3].entry.nCmdCode, kCleanEnv);
    EXPECT_EQ(all[3].entry.pHandler, loaded[0].entry.pHandler);
    EXPECT_FALSE(IsModuleMapped());
}

TEST_F(ModuleLoad, ServesTheCommandsWhileLoaded) {
    auto trace = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(trace);
    // A backup clock that answers "no backup" without a database.
    FrameUtil::SetBackupClockSource(std::make_shared<FrameUtil::ScriptedBackupClock>());
    OvexSetProcId(65535);
    OvexSetProcHandle(3);
    const std::vector<std::uint8_t> request = {0x30, 0x00};
    std::vector<std::uint8_t> response;
    std::string error;

    ASSERT_EQ(OvexDispatchCommand(kCleanEnv, request.data(), request.size(), response, error), OVEX_SUCCESS)
        << error;
    asn_frame_dbbackup::AsnCleanEnvRes res;
    AsnDecodeMessage(res, response.data(), response.size());
    EXPECT_EQ(res.procId.Value(), 65535);
    EXPECT_EQ(res.procHandle.Value(), 3);
    EXPECT_EQ(res.result.Value(), 0);
    EXPECT_EQ(trace->Texts(), std::vector<std::string>{"[AsnCleanEnvReq] no app_func running."});

    ASSERT_EQ(OvexDispatchCommand(kCancelCleanEnv, request.data(), request.size(), response, error),
              OVEX_SUCCESS)
        << error;
    EXPECT_TRUE(response.empty());

    // A host may destroy the coordination state that the commands created
    // itself (DBBACKUP_FRAME::CDBBackupFrameProxy::Destroy()); unloading
    // then finds nothing left to free.
    void* pDestroy = dlsym(m_pModule, "_ZN14DBBACKUP_FRAME19CDBBackupFrameProxy7DestroyEv");
    ASSERT_NE(pDestroy, nullptr) << dlerror();
    reinterpret_cast<void (*)()>(pDestroy)();
    Unload();
    EXPECT_EQ(OvexDispatchCommand(kCleanEnv, request.data(), request.size(), response, error),
              OVEX_ERR_UNKNOWN_CMD);
    EXPECT_FALSE(IsModuleMapped());
    FrameUtil::SetBackupClockSource(nullptr);
    FrameUtil::SetTraceSink(nullptr);
}

TEST_F(ModuleLoad, MarkerExportsExistUndecoratedAndDoNothing) {
    auto trace = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(trace);
    const std::size_t nEvents = OvexCmdRegistryEvents().size();
    for (const char* pszName : {"cmdcode___4193195", "cmdcode___4193196"}) {
        void* pSymbol = dlsym(m_pModule, pszName);
        ASSERT_NE(pSymbol, nullptr) << pszName;
        reinterpret_cast<void (*)()>(pSymbol)();
    }
    EXPECT_EQ(OvexCmdRegistryEvents().size(), nEvents);
    EXPECT_EQ(OvexRegisteredCmdCodes(), (std::vector<std::uint32_t>{kCleanEnv, kCancelCleanEnv}));
    EXPECT_TRUE(trace->Texts().empty());
    FrameUtil::SetTraceSink(nullptr);
}

// The poller that the first guard starts runs module code every period;
// unloading ends and joins it, so the process lives on past many periods
// with no poll (no read of the backup clock) after the unload. Loading the
// module again starts a fresh poller, which the next unload ends as well.
TEST_F(ModuleLoad, UnloadAfterGuardsEndsThePollersAndTheProcessLivesOn) {
    auto trace = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(trace);
    auto clock = std::make_shared<FrameUtil::ScriptedBackupClock>();
    FrameUtil::SetBackupClockSource(clock);
    LogTask::SetPeriodUnit(std::chrono::milliseconds(1));  // a poll every 30 ms

    for (int nLoad = 0; nLoad < 2; ++nLoad) {
        SCOPED_TRACE(nLoad);
        if (nLoad > 0) {
            m_pModule = dlopen(g_pszModulePath, RTLD_NOW | RTLD_LOCAL);
            ASSERT_NE(m_pModule, nullptr) << dlerror();
        }
        std::vector<std::thread> workers;
        for (int i = 0; i < 4; ++i) {
            workers.emplace_back([this, i] {
                for (int n = 0; n < 50; ++n) RunGuard(m_pModule, "worker" + std::to_string(i));
            });
        }
        for (std::thread& worker : workers) worker.join();
        ASSERT_EQ(RunningCheckTimeFlagPollers(), 1u);
        const int nCallsBefore = clock->Calls();
        ASSERT_TRUE(dbftest::Eventually([&] { return clock->Calls() >= nCallsBefore + 3; })) << "the poller does not poll";

        Unload();
        EXPECT_EQ(RunningCheckTimeFlagPollers(), 0u);
        EXPECT_FALSE(IsModuleMapped());
        const int nCallsAtUnload = clock->Calls();
        // Twenty periods: a poller left behind would have polled (and, with
        // its code unmapped, crashed the process) many times.
        std::this_thread::sleep_for(std::chrono::milliseconds(20 * 30));
        EXPECT_EQ(clock->Calls(), nCallsAtUnload);
    }
    EXPECT_EQ(trace->Texts(FrameUtil::TraceKind::Trace),
              (std::vector<std::string>{"spawn CheckTimeFlag: 0", "spawn CheckTimeFlag: 0"}));
    LogTask::ResetPeriodUnit();
    FrameUtil::SetBackupClockSource(nullptr);
    FrameUtil::SetTraceSink(nullptr);
}

// Unloading removes the commands inside dlclose, under the loader's lock,
// after their running handlers have returned. A clean-environment wait for a
// function that never suspends (the clock at 100 never reaches the time-out:
// no poller runs) answers the time-out at its next step once unloading has
// begun, so another thread's dlopen meanwhile completes.
TEST_F(ModuleLoad, UnloadDuringACleanEnvironmentWaitAnswersTheTimeOutAtTheNextStep) {
    auto trace = std::make_shared<FrameUtil::CaptureTraceSink>();
    FrameUtil::SetTraceSink(trace);
    auto clock = std::make_shared<FrameUtil::ScriptedBackupClock>();
    clock->Set(FrameUtil::ScriptedBackupClock::Value(100));
    FrameUtil::SetBackupClockSource(clock);

    using Instance = void* (*)();
    using Push = void (*)(void*, const std::string&);
    void* pProxy = Symbol<Instance>(m_pModule, kProxyInstance)();
    ASSERT_NE(pProxy, nullptr);
    Symbol<Push>(m_pModule, kProxyPushAppFuncHandle)(pProxy, "stuck_1");
    const int nCallsBefore = clock->Calls();

    OvexErrorCode eResult = OVEX_ERR_TASK;
    std::vector<std::uint8_t> response;
    std::string error;
    std::thread handler([&] {
        const std::vector<std::uint8_t> request = {0x30, 0x00};
        eResult = OvexDispatchCommand(kCleanEnv, request.data(), request.size(), response, error);
    });
    // OnBeginDBBackup's clock read: the handler has begun its wait.
    ASSERT_TRUE(dbftest::Eventually([&] { return clock->Calls() > nCallsBefore; }));

    std::atomic<bool> bUnloading{false};
    void* pOther = nullptr;
    std::thread loader([&] {
        EXPECT_TRUE(dbftest::SpinUntil([&] { return bUnloading.load(); }));
        // Lands inside the handler's wait step, while dlclose holds the
        // loader's lock.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        pOther = dlopen("libm.so.6", RTLD_NOW | RTLD_LOCAL);
    });
    bUnloading.store(true);
    Unload();
    handler.join();
    loader.join();

    ASSERT_NE(pOther, nullptr) << dlerror();
    dlclose(pOther);
    ASSERT_EQ(eResult, OVEX_SUCCESS) << error;
    asn_frame_dbbackup::AsnCleanEnvRes res;
    AsnDecodeMessage(res, response.data(), response.size());
    EXPECT_EQ(res.result.Value(), kCleanEnvTimeout);
    const std::vector<std::string> texts = trace->Texts();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front(), "[AsnCleanEnvReq] module unloading, app_func still running.");
    EXPECT_FALSE(IsModuleMapped());
    FrameUtil::SetBackupClockSource(nullptr);
    FrameUtil::SetTraceSink(nullptr);
}

}  // namespace

// Usage: dbf_module_load_tests <path of libdbbackupframe.so> [gtest options].
// Listing the tests needs no path.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc >= 2) g_pszModulePath = argv[1];
    return RUN_ALL_TESTS();
}
