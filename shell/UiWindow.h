#pragma once
// The one top-level window: frameless (the page draws its own title bar), black behind the
// page, sized from the user-interface scale and centred on the primary screen's work area.
// It starts hidden; the client shows it. Closing it closes the page first (its unload
// handlers run), and only the page's consent ends the program.

#include <QWidget>

class QWebEngineView;

namespace kavo::shell {

class UiClient;

// The title a second start and the agent know the window by.
inline constexpr const char* kWindowTitle = "KAVO Studio";

class UiWindow : public QWidget {
    Q_OBJECT
public:
    explicit UiWindow(UiClient* client, QWidget* parent = nullptr);

    QWebEngineView* view() const { return view_; }

signals:
    // A close was asked for (system, agent's Quit): nothing may start the agent any more.
    void closeRequested();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    UiClient* client_;
    QWebEngineView* view_;
    bool browserClosed_ = false;
};

}  // namespace kavo::shell
