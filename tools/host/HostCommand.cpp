/*
 * Builds the command description of the example host as plain data; nothing here parses a command
 * line or starts a service. HostDef collects the parts from one helper for each table, and the
 * helpers share no state, so their order doesn't matter. The texts repeat option names, defaults
 * and behaviour that ConfigOf and Host implement, and the compiler can't check that the two agree.
 * A change to a default, an option name or an exit code therefore has to be made on both sides.
 */
#include "tools/host/HostCommand.h"

namespace host {

namespace {

// Host writes this name out in its own stderr messages, and the example in HostDef does too, so a
// change here alone leaves the old name in those places.
constexpr char kProgram[] = "dbbackup-host";

// What the host does, how it shuts down, and what its addresses, trace
// rotation and metrics are.
std::string HostSummary() {
    // Adjacent literals join into one string, so a text line carries its own \n and a lone \n
    // makes the blank line between paragraphs.
    return "An example server process that takes part in coordinated database backups.\n"
           "Its workers run application functions that write units of rows into the\n"
           "application database under DBBackupGuard; its control socket serves the\n"
           "controller's clean-environment and cancel commands and the function listing.\n"
           "The socket is served before the first function runs. SIGINT or SIGTERM shuts\n"
           "it down: every function finishes its unit, functions waiting in Suspend end\n"
           "without writing, the socket is removed and the trace flushed.\n"
           "\n"
           "The host turns the library's prompt wake on: clean-environment answers right\n"
           "after the last function suspends itself or leaves, and Suspend returns right\n"
           "after cancel, instead of at their next 3 s check. --no-prompt-wake keeps the\n"
           "library's default, plain polling in 3 s steps.\n"
           "\n"
           "--listen (or --socket) may repeat: a Unix socket path, or tls://HOST:PORT for\n"
           "TCP with mutual TLS (HOST 0.0.0.0 or [::] for every address, port 0 for any\n"
           "free one; the addresses served are printed on stderr). A tls:// address needs\n"
           "--tls-cert, --tls-key and --tls-ca, and at least one --allow-client: the\n"
           "subject as \"CN=...,O=...\" (RFC 2253), DNS:NAME, IP:ADDRESS, email:ADDRESS,\n"
           "URI:URI, or sha256:HEX (the certificate's fingerprint).\n"
           "\n"
           "--trace-max-size rotates the trace file (--trace-file, or DBBACKUP_TRACE_FILE)\n"
           "once it holds SIZE: FILE becomes FILE.1, FILE.1 becomes FILE.2, up to\n"
           "FILE.N of --trace-keep N (0 keeps none); a fresh FILE follows. Lines are\n"
           "never cut, and only the oldest file's are dropped; a rotation that fails is\n"
           "traced and the trace goes on in the file already open.\n"
           "\n"
           "--metrics-listen serves http://HOST:PORT/metrics for Prometheus (off by\n"
           "default; HOST a numeric address such as 127.0.0.1, port 0 for any free one,\n"
           "printed on stderr): dbbackup_backup_blocking, dbbackup_app_functions_running\n"
           "and _suspended, dbbackup_reliable_events_held, and the clean-environment\n"
           "answers by result and their waits (dbbackup_clean_env_answers_total,\n"
           "dbbackup_clean_env_wait_seconds).";
}

// ConfigOf looks options up by these long names, so a rename has to reach both. The defaults in
// the help texts are only words: the working ones are arguments in ConfigOf, such as
// Int("workers", 3, 0, 256), which also holds the range that the help doesn't tell.
std::vector<tools::OptionDef> HostOptions() {
    // An empty third field goes with an option that takes no value, such as stubborn, which
    // ConfigOf tests with Has instead of reading a value.
    return {
        {"listen", 0, "ADDRESS", "socket path or tls://HOST:PORT to serve; repeat"},
        {"socket", 0, "PATH", "the same as --listen"},
        {"tls-cert", 0, "PATH", "the host's certificate, for tls:// addresses"},
        {"tls-key", 0, "PATH", "its private key (readable by its owner only)"},
        {"tls-ca", 0, "PATH", "CA bundle of the controllers' certificates (writable by its owner only)"},
        {"allow-client", 0, "ID", "a controller identity allowed over TLS; repeat"},
        {"handshake-timeout-ms", 0, "N", "time for a TLS handshake (default 5000)"},
        {"db", 0, "PATH|URI", "SQLite file or postgresql:// URI (required)"},
        {"clock-db", 0, "PATH|URI", "database of the announcement (default: --db)"},
        {"name", 0, "NAME", "name written into the rows (default: host<ID>)"},
        {"workers", 0, "N", "worker threads (default 3)"},
        {"rows-per-function", 0, "N", "rows per application function (default 5)"},
        {"pause-ms", 0, "N", "work time per row, before the write (default 20)"},
        {"stubborn", 0, "", "add one function that never checks for a backup"},
        {"no-prompt-wake", 0, "", "plain 3 s polling in the library's waits"},
        {"trace-file", 0, "PATH", "trace file (default: DBBACKUP_TRACE_FILE, stderr)"},
        {"trace-max-size", 0, "SIZE", "rotate the trace file at SIZE (bytes; K, M, G)"},
        {"trace-keep", 0, "N", "rotated trace files kept (default 5)"},
        {"metrics-listen", 0, "HOST:PORT", "serve Prometheus metrics over HTTP (port 0: any)"},
        {"proc-id", 0, "N", "process id answered to the controller (default 1)"},
        {"proc-handle", 0, "N", "process handle answered (default: pid mod 65536)"},
        {"bash-completion", 0, "", "print the bash completion script and exit"},
    };
}

// The first field is text to show, not a key to look up: the PostgreSQL row names two variables at
// once. The period unit set here holds while the host serves; ShutDown replaces it with 1 ms.
std::vector<std::pair<std::string, std::string>> HostEnvironment() {
    return {
        {"DBBACKUP_TRACE_FILE", "trace file when no --trace-file is given"},
        {"DBBACKUP_TRACE_INFO", "0 switches the guard's enter and leave lines off"},
        {"DBBACKUP_LOGTASK_PERIOD_UNIT_MS", "unit of the poll period, ms (default 1000)"},
        {"DBBACKUP_CREDENTIALS_FILE", "logins, database:user:password lines"},
        {"DBBACKUP_DB_TYPE", "database type of the process (decimal)"},
        {"PGPASSWORD, PGPASSFILE", "PostgreSQL passwords, as libpq reads them"},
    };
}

// The first field is a label made of an option and its placeholder. In the rotated row N is the
// --trace-keep value: with 5 the oldest file is PATH.5, with 0 there is none.
std::vector<std::pair<std::string, std::string>> HostFiles() {
    return {
        {"--listen PATH", "the control socket: mode 0600, removed at exit"},
        {"--db PATH", "the application database the workers write"},
        {"--trace-file PATH", "appended; made 0600; a symbolic link is refused"},
        {"PATH.1 ... PATH.N", "the rotated trace, PATH.1 the newest"},
        {"--tls-key PATH", "the host's TLS key, readable by its owner only"},
    };
}

// Code 1 is what Fail returns and StartServing passes on. A trace file that can't be opened
// doesn't lead to it, since SetUpTrace then goes on with stderr.
std::vector<std::pair<int, std::string>> HostExitCodes() {
    return {
        {0, "stopped by SIGINT or SIGTERM after a clean shutdown"},
        {1, "could not start: no module, or the database or socket unusable"},
        {2, "bad arguments"},
    };
}

}  // namespace

tools::CommandDef HostDef() {
    tools::CommandDef def;
    def.program = kProgram;
    def.summary = HostSummary();
    def.options = HostOptions();
    def.environment = HostEnvironment();
    def.files = HostFiles();
    def.exitCodes = HostExitCodes();
    // Gives an address and a database, without which ConfigOf throws. The name could be left out
    // here: with the default process id 1 it would be host1 as well.
    def.example = "dbbackup-host --socket /run/app/host1.sock --db /srv/app.db --name host1";
    return def;
}

}  // namespace host
