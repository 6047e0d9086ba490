#include "DbTypeQueries.h"

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>

#include "platform/frameutil/FrameDbType.h"

namespace {

std::atomic<unsigned> g_nQueries{0};

using GetDbTypeFn = FrameUtil::DatebaseType (*)();

GetDbTypeFn FrameworkGetDbType() {
    // The mangled name of FrameUtil::GetDbType(), looked up in the libraries
    // loaded after this program.
    static const GetDbTypeFn fn =
        reinterpret_cast<GetDbTypeFn>(dlsym(RTLD_NEXT, "_ZN9FrameUtil9GetDbTypeEv"));
    if (fn == nullptr) std::abort();
    return fn;
}

}  // namespace

namespace FrameUtil {

DatebaseType GetDbType() {
    g_nQueries.fetch_add(1, std::memory_order_relaxed);
    return FrameworkGetDbType()();
}

}  // namespace FrameUtil

namespace dbftest {

unsigned DbTypeQueries() { return g_nQueries.load(std::memory_order_relaxed); }

}  // namespace dbftest
