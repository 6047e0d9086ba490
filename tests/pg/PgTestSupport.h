#pragma once
// Helpers of the tests on a real server: a credentials file, closing
// another session from the server side, the trace captured.
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>

#include "pgfixture/PgServer.h"
#include "platform/frameutil/TraceSink.h"
#include "platform/testing/CaptureTraceSink.h"

namespace pgtest {

// Writes the stand-ins' credentials file (0600) with one entry and points
// DBBACKUP_CREDENTIALS_FILE at it.
inline void UseCredentials(const pgfixture::PgServer& pg, const std::string& dbname, const std::string& password) {
    const std::string path = pg.Dir() + "/credentials";
    {
        std::ofstream out(path, std::ios::trunc);
        out << dbname << ":" << pg.User() << ":" << password << "\n";
    }
    chmod(path.c_str(), 0600);
    setenv("DBBACKUP_CREDENTIALS_FILE", path.c_str(), 1);
}

// Ends every other session that connected with application_name.
inline bool TerminateSessions(pgfixture::PgServer& pg, const std::string& applicationName) {
    return pg.Psql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE application_name = '" +
                   applicationName + "'");
}

// Captures the trace lines for the life of the object.
class CapturedTrace {
public:
    CapturedTrace() : m_sink(std::make_shared<FrameUtil::CaptureTraceSink>()) { FrameUtil::SetTraceSink(m_sink); }
    ~CapturedTrace() { FrameUtil::SetTraceSink(nullptr); }
    std::string All() const {
        std::string text;
        for (const std::string& line : m_sink->Texts()) text += line + "\n";
        return text;
    }

private:
    std::shared_ptr<FrameUtil::CaptureTraceSink> m_sink;
};

}  // namespace pgtest
