// The shipped module in a host process: loading registers its two commands
// with the framework, unloading removes them and really unmaps the module.
#include <dlfcn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/asn/asn_frame_dbbackup.h"
#include "platform/frameutil/BackupClockSource.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/ovex/OvexCommand.h"
#include "platform/ovex/OvexProc.h"

namespace {

// Set by main from the first argument before the tests run; it stays null when no path is given,
// and SetUp then fails each test.
const char* g_pszModulePath = nullptr;

constexpr std::uint32_t kCleanEnv = 4193195;
constexpr std::uint32_t kCancelCleanEnv = 4193196;

// RTLD_NOLOAD returns a handle only when the module is already resident, so the probe never loads
// it. A successful probe adds a reference, which must be closed again or the module would stay
// mapped after Unload.
bool IsModuleMapped() {
    void* pHandle = dlopen(g_pszModulePath, RTLD_NOW | RTLD_NOLOAD);
    if (pHandle == nullptr) return false;
    dlclose(pHandle);
    return true;
}

// The registry's event list outlives a single test, so callers note its size first and look only
// at what came later. nFirst must not exceed the current size.
std::vector<OvexCmdRegistryEvent> EventsSince(std::size_t nFirst) {
    std::vector<OvexCmdRegistryEvent> all = OvexCmdRegistryEvents();
    return std::vector<OvexCmdRegistryEvent>(all.begin() + static_cast<std::ptrdiff_t>(nFirst), all.end());
}

// The factory hands over a new object, which is deleted here once its name has been read. A
// command without a response has a null factory and yields "(none)".
std::string MessageType(OvexAsnFactory pFactory) {
    if (pFactory == nullptr) return "(none)";
    std::unique_ptr<AsnType> pMsg(pFactory());
    return pMsg->typeName();
}

class ModuleLoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(g_pszModulePath, nullptr) << "pass the path of libdbbackupframe.so as the first argument";
        // If the module were still mapped, dlopen would only raise its reference count and no
        // registration would run.
        ASSERT_FALSE(IsModuleMapped());
        // Taken before dlopen, because the commands register while the module is being loaded.
        m_nFirstEvent = OvexCmdRegistryEvents().size();
        m_pModule = dlopen(g_pszModulePath, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(m_pModule, nullptr) << dlerror();
    }
    void TearDown() override {
        // Covers tests that end, normally or by a failed assertion, without calling Unload. After
        // Unload the handle is null and is not closed twice.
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
    // These are copies, so the handler addresses can still be compared after the unload, though
    // they must no longer be called.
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
        // The task is destroyed at the end of each pass, before Unload and before the manager it
        // refers to.
        std::unique_ptr<OvexGnlTask> pTask(e.pTaskFactory(mgr));
        EXPECT_EQ(pTask->Name(), "OvexGnlTask");
        EXPECT_EQ(&pTask->TaskMgr(), &mgr);
    }
    // Both commands share one task factory, but each has its own handler.
    EXPECT_EQ(loaded[0].entry.pTaskFactory, loaded[1].entry.pTaskFactory);
    EXPECT_NE(loaded[0].entry.pHandler, loaded[1].entry.pHandler);

    Unload();

    EXPECT_TRUE(OvexRegisteredCmdCodes().empty());
    const std::vector<OvexCmdRegistryEvent> all = EventsSince(m_nFirstEvent);
    // Two registrations plus two removals make four events. Removal runs in reverse order, so
    // index 2 is the cancel command and index 3 the clean command.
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
    // An empty ASN.1 SEQUENCE: tag 0x30 with length 0, which serves as the request for both
    // commands.
    const std::vector<std::uint8_t> request = {0x30, 0x00};
    std::vector<std::uint8_t> response;
    std::string error;

    ASSERT_EQ(OvexDispatchCommand(kCleanEnv, request.data(), request.size(), response, error), OVEX_SUCCESS)
        << error;
    asn_frame_dbbackup::AsnCleanEnvRes res;
    AsnDecodeMessage(res, response.data(), response.size());
    // 65535 would come back as -1 if it passed through a signed 16-bit type on the way.
    EXPECT_EQ(res.procId.Value(), 65535);
    EXPECT_EQ(res.procHandle.Value(), 3);
    EXPECT_EQ(res.result.Value(), 0);
    EXPECT_EQ(trace->Texts(), std::vector<std::string>{"[AsnCleanEnvReq] no app_func running."});

    ASSERT_EQ(OvexDispatchCommand(kCancelCleanEnv, request.data(), request.size(), response, error),
              OVEX_SUCCESS)
        << error;
    // The vector still held the first command's answer, so being empty shows that the dispatch
    // cleared it for a command without a response.
    EXPECT_TRUE(response.empty());

    // As a host does before unloading: destroy the coordination state that
    // the commands created (DBBACKUP_FRAME::CDBBackupFrameProxy::Destroy()).
    void* pDestroy = dlsym(m_pModule, "_ZN14DBBACKUP_FRAME19CDBBackupFrameProxy7DestroyEv");
    // dlsym looks up plain symbol names, so a C++ function has to be asked for by its mangled
    // name. The address is valid only until Unload.
    ASSERT_NE(pDestroy, nullptr) << dlerror();
    reinterpret_cast<void (*)()>(pDestroy)();
    Unload();
    // The removed code is answered with an error by the framework, without calling into the
    // unmapped module.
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
        // The lookup by plain name works only while these functions are exported with C linkage.
        void* pSymbol = dlsym(m_pModule, pszName);
        ASSERT_NE(pSymbol, nullptr) << pszName;
        reinterpret_cast<void (*)()>(pSymbol)();
    }
    // Calling the markers must neither register anything nor write a trace line; the count was
    // taken after SetUp had loaded the module.
    EXPECT_EQ(OvexCmdRegistryEvents().size(), nEvents);
    EXPECT_EQ(OvexRegisteredCmdCodes(), (std::vector<std::uint32_t>{kCleanEnv, kCancelCleanEnv}));
    EXPECT_TRUE(trace->Texts().empty());
    FrameUtil::SetTraceSink(nullptr);
}

}  // namespace

// Usage: dbf_module_load_tests <path of libdbbackupframe.so> [gtest options].
// Listing the tests needs no path.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // InitGoogleTest has already removed the options it knows from argv, so the path is found here
    // even when such options come before it.
    if (argc >= 2) g_pszModulePath = argv[1];
    return RUN_ALL_TESTS();
}
