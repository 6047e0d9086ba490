#pragma once
// The controller's own certificate, key and CA bundle for hosts addressed
// as tls://HOST:PORT: from the options --tls-cert, --tls-key and --tls-ca,
// each of which falls back to its environment variable, so that an operator
// sets them once for every command.
#include <string>

#include "channel/TlsFiles.h"

namespace ctl {

constexpr char kTlsCertVariable[] = "DBBACKUPCTL_TLS_CERT";
constexpr char kTlsKeyVariable[] = "DBBACKUPCTL_TLS_KEY";
constexpr char kTlsCaVariable[] = "DBBACKUPCTL_TLS_CA";

// Each file from its option when given (not empty), else from its
// environment variable (unset or empty: none). All three, or none: only
// some of them throws tools::UsageError naming the missing ones and where
// they come from, since a half-configured controller would fail at the
// first TLS host only, after the announcement.
ovexctl::TlsFiles ResolveControllerTls(const std::string& certOption, const std::string& keyOption,
                                       const std::string& caOption);

// True when files names all three.
bool HasTlsFiles(const ovexctl::TlsFiles& files);

// The error for a tls:// address when the controller has no certificate.
std::string MissingTlsFilesError(const std::string& address);

}  // namespace ctl
