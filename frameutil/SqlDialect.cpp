/*
 * Builds SQL fragments as text in one of two spellings, chosen by the database type.
 * SqlBlockDeclare assembles its lines from GetParaName, TypeText and GetEndLineStr, so changing
 * one of them changes the declaration block too.
 */
#include "frameutil/SqlDialect.h"

#include "platform/frameutil/FrameDbType.h"

namespace FrameUtil {
namespace {

// The one distinction the helpers make. Asked afresh at each use: the
// framework keeps the answer constant for the life of the process.
bool IsDialect2() { return GetDbType() == DBTYPE_DIALECT2; }

const char* TypeText(std::int32_t nType) {
    const bool bDialect2 = IsDialect2();
    switch (nType) {
        case 1:
            return " float ";
        case 2:
            return bDialect2 ? " varchar2(1024) " : " varchar(1024) ";
        default:
            return " integer ";
    }
}

}  // namespace

std::string CombineDbNameObject(const std::string& strDbName, const std::string& strObjectName) {
    // Without this return an empty database name would give ".obj" or "..obj".
    if (strDbName.empty()) return strObjectName;
    return strDbName + (IsDialect2() ? "." : "..") + strObjectName;
}

std::string GetTempTableName(const std::string& strTableName) {
    return (IsDialect2() ? " tmp_" : " #") + strTableName;
}

std::string GetParaName(const std::string& strParaName) {
    return (IsDialect2() ? " v_" : " @") + strParaName;
}

std::string GetEndLineStr() { return IsDialect2() ? ";\n" : "\n"; }

std::string SqlBlockDeclare(const std::vector<s_ParaNameType>& vecPara) {
    std::string strBlock;
    bool bFirst = true;
    for (const s_ParaNameType& para : vecPara) {
        if (IsDialect2()) {
            // Plain assignment loses nothing, because the block is still empty at the first
            // parameter.
            if (bFirst) strBlock = " declare \n";
        } else {
            strBlock += " declare ";
        }
        bFirst = false;
        // The pieces bring their own blanks, hence the doubled ones: name "id" with type 0 gives "
        // v_id  integer ;\n" in dialect 2.
        strBlock += " ";
        strBlock += GetParaName(para.strName);
        strBlock += " ";
        strBlock += TypeText(para.nType);
        strBlock += GetEndLineStr();
    }
    strBlock += "begin \n";
    return strBlock;
}

}  // namespace FrameUtil
