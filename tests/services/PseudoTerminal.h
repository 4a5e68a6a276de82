#pragma once
// A pseudo-terminal pair standing in for a device's serial port: the agent opens the slave's
// path, the test plays the device on the master side.

#include <QByteArray>
#include <QString>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

namespace kavo::test {

class Pty {
public:
    Pty() {
        char name[128] = {};
        if (::openpty(&master_, &slave_, name, nullptr, nullptr) == 0) path_ = name;
        ::fcntl(master_, F_SETFL, O_NONBLOCK);
    }
    ~Pty() { closeAll(); }
    void closeAll() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
        master_ = slave_ = -1;
    }
    bool write(const QByteArray& bytes) { return ::write(master_, bytes.constData(), bytes.size()) == bytes.size(); }
    // Whether the agent wrote anything towards the device within a short look.
    bool masterHasInput() {
        pollfd p{master_, POLLIN, 0};
        return ::poll(&p, 1, 50) > 0 && (p.revents & POLLIN);
    }
    QString path() const { return path_; }

private:
    int master_ = -1;
    int slave_ = -1;
    QString path_;
};

}  // namespace kavo::test
