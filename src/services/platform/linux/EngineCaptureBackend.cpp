/*
 * Asks the audio engine for capture endpoints and streams over a Unix socket, in short text lines.
 * Each call makes its own connection, sends "list" or "open <id>" and reads the answer under one
 * deadline. The connection closes when the call returns, except after a successful open, when its
 * socket passes to an EngineCaptureStream that holds it from then on. Failure texts gather in a
 * local string and are copied out only if the caller gave a pointer.
 */
#include "services/platform/linux/EngineCaptureBackend.h"

#include "apo/platform/ControlPipe.h"
#include "common/FolderRootsQt.h"

#include <QDeadlineTimer>

#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace kavo::services {
namespace {

// Must be called right after the failing call, before another one can change errno.
QString errnoText() { return QString::fromLocal8Bit(std::strerror(errno)); }

// One connection to the engine's socket, non-blocking, closed when it goes.
class EngineConnection {
public:
    EngineConnection() = default;
    ~EngineConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    EngineConnection(const EngineConnection&) = delete;
    EngineConnection& operator=(const EngineConnection&) = delete;

    bool connect(const QString& path, QString* error) {
        const QByteArray native = path.toLocal8Bit();
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The >= keeps one byte for the terminating zero that addr{} has already put there: with
        // Linux's 108-byte sun_path, 107 bytes fit and 108 are refused.
        if (native.isEmpty() || std::size_t(native.size()) >= sizeof addr.sun_path) {
            *error = QStringLiteral("no usable runtime folder for the engine's capture socket");
            return false;
        }
        std::memcpy(addr.sun_path, native.constData(), std::size_t(native.size()));
        // Non-blocking, so a full accept queue makes connect() fail at once; close-on-exec, so a
        // child process cannot keep the connection open. The failure returns below leave closing
        // to the destructor.
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            *error = QStringLiteral("connect %1: %2").arg(path, errnoText());
            return false;
        }
        // A socket of another user in our runtime folder is not our engine.
        if (!apo::pipe::sameUserPeer(fd_)) {
            *error = QStringLiteral("connect %1: the socket belongs to another user").arg(path);
            return false;
        }
        return true;
    }

    bool sendLine(const QByteArray& line, QString* error) {
        const QByteArray bytes = line + '\n';
        // A partial send counts as a failure. MSG_NOSIGNAL makes a vanished engine an error
        // return, where SIGPIPE would by default end the process.
        if (::send(fd_, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size()) {
            *error = QStringLiteral("send: %1").arg(errnoText());
            return false;
        }
        return true;
    }

    // The next answer line (without its line feed), waiting until `deadline`.
    std::optional<QByteArray> readLine(const QDeadlineTimer& deadline, QString* error) {
        for (;;) {
            // One recv() may bring several lines, so whatever follows the line feed stays in
            // buffer_ for the next call.
            if (const qsizetype eol = buffer_.indexOf('\n'); eol >= 0) {
                QByteArray line = buffer_.left(eol);
                buffer_.remove(0, eol + 1);
                if (line.endsWith('\r')) line.chop(1);
                return line;
            }
            // Reached only without a line feed in the buffer, so an answer that never ends its
            // line cannot grow it without limit.
            if (buffer_.size() > EngineCaptureBackend::kMaxLine) {
                *error = QStringLiteral("the engine's answer line is too long");
                return std::nullopt;
            }
            pollfd p{fd_, POLLIN, 0};
            // remainingTime() is 0 once the deadline has passed, so poll() then returns at once
            // and the wait ends as "no answer".
            const int ready = ::poll(&p, 1, int(deadline.remainingTime()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready == 0) {
                *error = QStringLiteral("no answer from the engine");
                return std::nullopt;
            }
            char chunk[1024];
            const ssize_t n = ready > 0 ? ::recv(fd_, chunk, sizeof chunk, 0) : -1;
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) {
                *error = n == 0 ? QStringLiteral("the engine closed the connection")
                                : QStringLiteral("recv: %1").arg(errnoText());
                return std::nullopt;
            }
            buffer_.append(chunk, qsizetype(n));
        }
    }

    // Hands ownership to the caller, who must close the descriptor; with fd_ at -1 the destructor
    // leaves it alone.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
    QByteArray buffer_;
};

// Owns the descriptor it is given; the engine sees the stream's end when that is closed.
class EngineCaptureStream : public CaptureStream {
public:
    explicit EngineCaptureStream(int fd) : fd_(fd) {}
    ~EngineCaptureStream() override {
        if (fd_ >= 0) ::close(fd_);
    }

    bool drain() override {
        if (fd_ < 0) return false;
        for (;;) {
            char chunk[1024];
            // Reads on until nothing is waiting, which is the normal way out and returns true. A
            // return of 0 means the engine closed its end and falls through to the close below.
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
            if (n < 0 && errno == EINTR) continue;
            // The engine closed its end (it stopped or restarted) or the socket failed.
            ::close(fd_);
            // Makes later calls return false and stops the destructor from closing the same number
            // again, which may by then belong to another file.
            fd_ = -1;
            return false;
        }
    }

private:
    int fd_;
};

}  // namespace

QString EngineCaptureBackend::socketPath() {
    return roots::qt::namedObjectPath(QStringLiteral("KavoAudioEngine.capture"));
}

std::optional<QList<CaptureEndpoint>> EngineCaptureBackend::activeCaptureEndpoints(QString* error) const {
    QString failure;
    EngineConnection connection;
    // One deadline covers the whole list, so an engine that answers line by line cannot stretch
    // the wait.
    const QDeadlineTimer deadline(kReplyTimeoutMs);
    if (connection.connect(socketPath(), &failure) &&
        connection.sendLine("list", &failure)) {
        QList<CaptureEndpoint> endpoints;
        while (const auto line = connection.readLine(deadline, &failure)) {
            // Only "end" makes the list valid: if the connection drops after two endpoints, the
            // caller gets an error and not half a list.
            if (*line == "end") return endpoints;
            if (!line->startsWith("endpoint ")) continue;
            // The prefix is 9 characters long. The id ends at the first blank and the rest is the
            // name: "endpoint mic0 USB Mic" gives "mic0" and "USB Mic", and without a blank the
            // name is empty.
            const QString rest = QString::fromUtf8(line->mid(9));
            const qsizetype blank = rest.indexOf(QLatin1Char(' '));
            endpoints.append({blank < 0 ? rest : rest.left(blank), blank < 0 ? QString() : rest.mid(blank + 1)});
        }
    }
    if (error) *error = failure;
    return std::nullopt;
}

std::unique_ptr<CaptureStream> EngineCaptureBackend::openStream(const QString& endpointId, QString* error) const {
    QString failure;
    if (endpointId.isEmpty() || endpointId.contains(QLatin1Char('\n')) || endpointId.contains(QLatin1Char('\r'))) {
        // One request per line: an id must not carry a second one.
        if (error) *error = QStringLiteral("not an endpoint id");
        return nullptr;
    }
    EngineConnection connection;
    const QDeadlineTimer deadline(kReplyTimeoutMs);
    if (connection.connect(socketPath(), &failure) &&
        connection.sendLine("open " + endpointId.toUtf8(), &failure)) {
        if (const auto answer = connection.readLine(deadline, &failure)) {
            // Without release() the connection's destructor would close the socket on return and
            // end the stream just opened. Bytes already read past the answer line are dropped, as
            // drain() would do with them.
            if (answer->startsWith("ok ")) return std::make_unique<EngineCaptureStream>(connection.release());
            // A refusal loses its "error " prefix; an answer of another form is passed on whole as
            // the error text.
            failure = QString::fromUtf8(answer->startsWith("error ") ? answer->mid(6) : *answer);
        }
    }
    if (error) *error = failure;
    return nullptr;
}

std::shared_ptr<CaptureBackend> createCaptureBackend() { return std::make_shared<EngineCaptureBackend>(); }

}  // namespace kavo::services
