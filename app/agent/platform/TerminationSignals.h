#pragma once
// Turns the system's requests to end the process (SIGINT, SIGTERM) into a Qt signal on the
// event loop, so the agent ends the same way as after its tray's Quit.

#include <QObject>

class QSocketNotifier;

namespace kavo::agent {

class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject* parent = nullptr);
    ~TerminationSignals() override;

signals:
    void terminationRequested();

private:
    QSocketNotifier* notifier_ = nullptr;
};

}  // namespace kavo::agent
