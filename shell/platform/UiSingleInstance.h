#pragma once
// One KavoStudio per user: the first start owns the named mutex "KavoStudioUiSingleton" and,
// once its window exists, answers on the local socket of that name. A later start hands over
// to it ("show") and ends; KavoAgent's Quit asks it to "close". Only peers of this user are
// heard, and only those two exact requests.

#include <QByteArray>
#include <QObject>

#include <functional>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace kavo::agent::platform {
class NamedMutex;
}

namespace kavo::shell::platform {

class UiSingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Claim {
        First,       // this process is the one window
        HandedOver,  // the running window was told to show itself
        NoWindow,    // another start holds the mutex but showed no window in time
        Failed,      // the mutex could not be had at all
    };
    static constexpr int kAttempts = 12;
    static constexpr int kRetryMs = 500;

    explicit UiSingleInstance(QObject* parent = nullptr);
    ~UiSingleInstance() override;

    // Up to 12 attempts, 500 ms apart, while another start holds the mutex without a window.
    Claim claim(const std::function<void(int milliseconds)>& sleep);

    // Starts answering (call once the window exists); false when the socket cannot listen.
    bool listen();

signals:
    void showRequested();
    void closeRequested();

private:
    void onNewConnection();
    void onReadyRead(QLocalSocket* socket);

    std::unique_ptr<agent::platform::NamedMutex> mutex_;
    QLocalServer* server_ = nullptr;
};

}  // namespace kavo::shell::platform
