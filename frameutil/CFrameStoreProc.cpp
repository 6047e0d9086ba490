/*
 * Assignment returns the target unchanged, which still allows chained assignments.
 */
#include "frameutil/CFrameStoreProc.h"

CFrameStoreProc& CFrameStoreProc::operator=(const CFrameStoreProc&) {
    return *this;
}
