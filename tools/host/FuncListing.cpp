#include "tools/host/FuncListing.h"

#include <memory>
#include <stdexcept>

#include "dbbackupframe/CDBBackupFrameProxy.h"
#include "platform/frameutil/FrameTrace.h"
#include "platform/frameutil/TraceCapture.h"
#include "platform/ovex/OvexCommand.h"
#include "channel/ControlFrame.h"
#include "tools/common/FuncListing.h"

namespace host {

namespace {

using asn_frame_dbbackup::AsnFuncListingReq;
using asn_frame_dbbackup::AsnFuncListingRes;

// Every line TraceAppFuncHandle writes starts with this.
constexpr char kListingPrefix[] = "[TraceAppFuncHandle.";

// Room for the two SEQUENCE headers and the omitted count around the lines.
constexpr std::size_t kAnswerOverhead = 32;

AsnType* NewRequest() {
    return new AsnFuncListingReq;
}

AsnType* NewResponse() {
    return new AsnFuncListingRes;
}

OvexGnlTask* NewTask(OvexTaskMgr& mgr) {
    return new OvexGnlTask(mgr, "OvexGnlTask");
}

// Throws to answer the controller with an error (the task reports the text).
void OnFuncListingReq(AsnType*, AsnType* pRes, OvexGnlTask*) {
    std::vector<std::string> lines;
    if (!CaptureFuncListing(lines)) throw std::runtime_error("the function registries could not be read");
    AsnFuncListingRes& answer = *static_cast<AsnFuncListingRes*>(pRes);
    FillFuncListing(lines, answer);
    FrameUtil::Trace("[dbbackup-host] function listing served: %zu lines, %lld left out", answer.lines.size(),
                     static_cast<long long>(answer.omitted.Value()));
}

}  // namespace

bool CaptureFuncListing(std::vector<std::string>& lines) {
    lines.clear();
    DBBACKUP_FRAME::CDBBackupFrameProxy* proxy = DBBACKUP_FRAME::CDBBackupFrameProxy::Instance();
    if (proxy == nullptr) return false;
    {
        FrameUtil::ThreadTraceCapture capture;
        proxy->TraceAppFuncHandle(tools::kFuncListingLabel);
        for (std::string& text : capture.Texts()) {
            if (text.compare(0, sizeof kListingPrefix - 1, kListingPrefix) == 0) lines.push_back(std::move(text));
        }
    }
    // The listing always has its begin and end lines; none means the
    // registry lock could not be taken.
    return !lines.empty();
}

void FillFuncListing(const std::vector<std::string>& lines, AsnFuncListingRes& answer) {
    const std::size_t budget = ovexctl::kMaxFrameBody - kAnswerOverhead;
    std::size_t used = 0;
    std::size_t kept = 0;
    answer.lines.clear();
    for (const std::string& line : lines) {
        const std::size_t size = AsnFuncListingRes::EncodedLineSize(line.size());
        if (used + size > budget) break;
        used += size;
        answer.lines.emplace_back(line);
        ++kept;
    }
    answer.omitted = static_cast<std::int64_t>(lines.size() - kept);
}

bool ServeFuncListing() {
    // Kept for the life of the process: the command is served until exit.
    static const std::unique_ptr<CRegisterAsnCmd_WhenLoadModule> registration(
        new CRegisterAsnCmd_WhenLoadModule(tools::kFuncListingCode, &NewRequest, &NewResponse, 0, &NewTask,
                                           &OnFuncListingReq, false));
    return registration->IsRegistered();
}

}  // namespace host
