#pragma once
// SQL text helpers that adapt generated SQL to the configured database type.
//
// Each helper asks FrameUtil::GetDbType() on every call and tells two cases
// apart: DBTYPE_DIALECT2 and every other type. They keep no state, run no SQL
// and check nothing, so any thread may call them at any time. Results are new
// strings owned by the caller; arguments are never changed.
#include <cstdint>
#include <string>
#include <vector>

#include "../dbbackupframe/Export.h"

namespace FrameUtil {

// One parameter of a declaration block.
struct DBBACKUPFRAME_EXPORT s_ParaNameType {
    std::string strName;  // the name without prefix
    std::int32_t nType;   // 0 integer, 1 floating point, 2 character text; others as 0
};

// The object name qualified by the database name: "db.obj" for
// DBTYPE_DIALECT2, "db..obj" otherwise. An empty database name gives the
// object name unchanged, without asking the database type.
DBBACKUPFRAME_EXPORT std::string CombineDbNameObject(const std::string& strDbName,
                                                     const std::string& strObjectName);

// The temporary-table name with its leading blank: " tmp_name" for
// DBTYPE_DIALECT2, " #name" otherwise.
DBBACKUPFRAME_EXPORT std::string GetTempTableName(const std::string& strTableName);

// The parameter name with its prefix and leading blank: " v_name" for
// DBTYPE_DIALECT2, " @name" otherwise.
DBBACKUPFRAME_EXPORT std::string GetParaName(const std::string& strParaName);

// The end of one statement line: ";\n" for DBTYPE_DIALECT2, "\n" otherwise.
DBBACKUPFRAME_EXPORT std::string GetEndLineStr();

// The declaration block of a procedure body for the parameters, in list
// order, followed by "begin \n". DBTYPE_DIALECT2 puts all declarations under
// one " declare \n" line; other types repeat " declare " on the line of each
// parameter. Each line is " ", GetParaName(name), " ", the type text, then
// GetEndLineStr(). An empty list gives "begin \n" without asking the
// database type.
DBBACKUPFRAME_EXPORT std::string SqlBlockDeclare(const std::vector<s_ParaNameType>& vecPara);

}  // namespace FrameUtil
