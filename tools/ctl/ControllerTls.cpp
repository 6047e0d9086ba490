/*
 * Settles the controller's three TLS paths once, mixing options and environment variables file by
 * file, and lets only a full set or an empty one through. The paths are only tested for being
 * empty; no file is opened here.
 */
#include "tools/ctl/ControllerTls.h"

#include <cstdlib>
#include <vector>

#include "tools/common/Args.h"

namespace ctl {

namespace {

std::string OptionOrVariable(const std::string& option, const char* variable) {
    if (!option.empty()) return option;
    const char* value = std::getenv(variable);
    // getenv returns null for an unset variable, which std::string must not be built from.
    return value != nullptr ? std::string(value) : std::string();
}

}  // namespace

ovexctl::TlsFiles ResolveControllerTls(const std::string& certOption, const std::string& keyOption,
                                       const std::string& caOption) {
    ovexctl::TlsFiles files;
    files.certFile = OptionOrVariable(certOption, kTlsCertVariable);
    files.keyFile = OptionOrVariable(keyOption, kTlsKeyVariable);
    files.caFile = OptionOrVariable(caOption, kTlsCaVariable);
    // Having none is valid and must leave before the list below, which would otherwise name all
    // three and throw.
    if (files.certFile.empty() && files.keyFile.empty() && files.caFile.empty()) return files;
    std::vector<std::string> missing;
    if (files.certFile.empty()) missing.push_back(std::string("--tls-cert (or ") + kTlsCertVariable + ")");
    if (files.keyFile.empty()) missing.push_back(std::string("--tls-key (or ") + kTlsKeyVariable + ")");
    if (files.caFile.empty()) missing.push_back(std::string("--tls-ca (or ") + kTlsCaVariable + ")");
    if (!missing.empty()) {
        std::string text;
        // With only --tls-cert set, this gives "--tls-key (or DBBACKUPCTL_TLS_KEY), --tls-ca (or
        // DBBACKUPCTL_TLS_CA)".
        for (const std::string& item : missing) text += (text.empty() ? "" : ", ") + item;
        throw tools::UsageError("the controller's TLS files are incomplete: missing " + text);
    }
    return files;
}

// For a result of ResolveControllerTls, false means that none is set.
bool HasTlsFiles(const ovexctl::TlsFiles& files) {
    return !files.certFile.empty() && !files.keyFile.empty() && !files.caFile.empty();
}

std::string MissingTlsFilesError(const std::string& address) {
    return address + " needs the controller's certificate, key and CA bundle: --tls-cert, --tls-key and " +
           "--tls-ca, or " + kTlsCertVariable + ", " + kTlsKeyVariable + " and " + kTlsCaVariable;
}

}  // namespace ctl
