#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "channel/detail/Server.h"
#include "channel/detail/SocketIo.h"

namespace ovexctl {
namespace server {

namespace {

using dbbackup::Status;
using io::ErrnoText;

// Makes the path free for a new socket: nothing there, or a socket nobody
// listens on (removed). Fails for anything else.
Status ClearSocketPath(const std::string& path, const sockaddr_un& addr) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return Status::Ok();
        return Status::Failed("cannot examine " + path + ": " + ErrnoText(errno));
    }
    if (!S_ISSOCK(st.st_mode)) {
        return Status::AlreadyExists(path + " exists and is not a socket");
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) {
        return Status::Failed("cannot create a socket: " + ErrnoText(errno));
    }
    const int rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const int err = rc == 0 ? 0 : errno;
    CloseFd(probe);
    if (rc == 0 || err == EAGAIN) {  // EAGAIN: a listener whose queue is full
        return Status::AlreadyExists("another server is listening on " + path);
    }
    if (err == ENOENT) return Status::Ok();  // gone meanwhile
    if (err != ECONNREFUSED) {
        return Status::Failed("cannot tell whether " + path + " is in use: " + ErrnoText(err));
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return Status::Failed("cannot remove the stale socket " + path + ": " + ErrnoText(errno));
    }
    TraceError("removed stale socket " + path);
    return Status::Ok();
}


// Creates, binds and starts listening on the Unix socket at path.
// A name beside path for the socket until it listens, or path itself when
// such a name would not fit a socket address.
std::string StagingName(const std::string& path, std::size_t limit) {
    static std::atomic<unsigned> counter{0};
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string name =
        dir + ".dbbackup-sock-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    return name.size() < limit ? name : path;
}

// Binds the listener's socket to the staging name, gives the file its mode
// and listens; st describes the socket file then. Nobody can connect before
// listen, so the mode is set before anyone could use the file, whatever
// the umask gave it at bind. On failure the staging file is gone.
Status ListenAtStaging(const std::string& staging, const std::string& path, mode_t mode, Listener& listener,
                       struct stat& st) {
    sockaddr_un stagingAddr{};
    stagingAddr.sun_family = AF_UNIX;
    staging.copy(stagingAddr.sun_path, staging.size());
    listener.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener.fd < 0) return Status::Failed("cannot create a socket: " + ErrnoText(errno));
    if (::bind(listener.fd, reinterpret_cast<const sockaddr*>(&stagingAddr), sizeof stagingAddr) != 0) {
        return Status::Failed("cannot bind " + staging + ": " + ErrnoText(errno));
    }
    if (::chmod(staging.c_str(), mode) != 0 || ::lstat(staging.c_str(), &st) != 0) {
        const Status failed = Status::Failed("cannot set the mode of " + staging + ": " + ErrnoText(errno));
        ::unlink(staging.c_str());
        return failed;
    }
    if (::listen(listener.fd, kListenBacklog) != 0) {
        const Status failed = Status::Failed("cannot listen on " + path + ": " + ErrnoText(errno));
        ::unlink(staging.c_str());
        return failed;
    }
    return Status::Ok();
}

// Gives the listening socket its path. link, not rename: a file that
// appeared at path meanwhile stays. The staging name goes either way.
Status NameSocket(const std::string& staging, const std::string& path) {
    const bool linked = ::link(staging.c_str(), path.c_str()) == 0;
    const int err = errno;
    ::unlink(staging.c_str());
    if (linked) return Status::Ok();
    return err == EEXIST ? Status::AlreadyExists(path + " appeared while the socket was made; another server may use it")
                         : Status::Failed("cannot name the socket " + path + ": " + ErrnoText(err));
}

}  // namespace

Status ListenUnix(const std::string& path, mode_t mode, Listener& listener) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
        return Status::InvalidArgument(
            Format("socket path must have 1 to %zu bytes, has %zu", sizeof addr.sun_path - 1, path.size()));
    }
    path.copy(addr.sun_path, path.size());
    if (Status cleared = ClearSocketPath(path, addr); !cleared.ok()) return cleared;

    // Bound under a name of its own and given the path only once it
    // listens: whoever finds the socket file can connect at once.
    const std::string staging = StagingName(path, sizeof addr.sun_path);
    struct stat st {};
    if (Status listening = ListenAtStaging(staging, path, mode, listener, st); !listening.ok()) return listening;
    if (staging != path) {
        if (Status named = NameSocket(staging, path); !named.ok()) return named;
    }
    listener.path = path;
    listener.socketDev = st.st_dev;
    listener.socketIno = st.st_ino;
    listener.address = path;
    return Status::Ok();
}

// Creates, binds and starts listening on a TCP socket for TLS. The host is
// resolved and the first address it gives is taken.
Status ListenTls(const ControlAddress& address, Listener& listener) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    const int rc = ::getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found);
    if (rc != 0 || found == nullptr) {
        return Status::Unavailable("cannot resolve " + address.Text() + ": " + ::gai_strerror(rc));
    }
    listener.fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener.fd < 0) {
        const Status failed = Status::Failed("cannot create a socket: " + ErrnoText(errno));
        ::freeaddrinfo(found);
        return failed;
    }
    const int one = 1;
    // A restarted host takes its port again while old connections linger.
    (void)::setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const bool bound = ::bind(listener.fd, found->ai_addr, found->ai_addrlen) == 0;
    const int bindErr = errno;
    ::freeaddrinfo(found);
    if (!bound) {
        return Status::Failed("cannot bind " + address.Text() + ": " + ErrnoText(bindErr));
    }
    if (::listen(listener.fd, kListenBacklog) != 0) {
        return Status::Failed("cannot listen on " + address.Text() + ": " + ErrnoText(errno));
    }
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    ControlAddress served = address;
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        served.port = local.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port)
                                                   : ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    }
    listener.tls = true;
    listener.address = served.Text();
    return Status::Ok();
}

// Removes the socket file of a Unix listener if it is still the one bound
// (not a socket someone else made since).
void RemoveSocketFile(const Listener& listener) {
    if (listener.path.empty()) return;
    struct stat st {};
    if (::lstat(listener.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == listener.socketDev &&
        st.st_ino == listener.socketIno) {
        ::unlink(listener.path.c_str());
    }
}

}  // namespace server
}  // namespace ovexctl
