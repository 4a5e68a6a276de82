/*
 * Builds the window around the client's page and closes it in two passes. closeEvent refuses the
 * first close and asks the page instead; when the page agrees, the client's browserClosed signal
 * sets the flag and calls close() again, which is then accepted.
 */
#include "UiWindow.h"

#include "UiClient.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QIcon>
#include <QScreen>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace kavo::shell {

UiWindow::UiWindow(UiClient* client, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), client_(client), view_(new QWebEngineView(this)) {
    setWindowTitle(kWindowTitle);
    setWindowIcon(QIcon(":/shell/app.ico"));
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);
    setAutoFillBackground(true);

    view_->setPage(client_->page());
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    client_->page()->setBackgroundColor(Qt::black);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    // Must come before initUiScale, which measures the screen of the window registered here.
    client_->setWindow(this);
    const double ratio = client_->initUiScale();
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        QRect bounds({0, 0}, scaledWindowSize(ratio, area));
        bounds.moveCenter(area.center());
        setGeometry(bounds);
    }
    connect(client_, &UiClient::browserClosed, this, [this] {
        browserClosed_ = true;
        close();
    });
}

void UiWindow::closeEvent(QCloseEvent* event) {
    // Emitted on both passes of a close, so receivers must bear a repeat.
    emit closeRequested();
    if (browserClosed_) {
        event->accept();
        return;
    }
    event->ignore();
    client_->page()->triggerAction(QWebEnginePage::RequestClose);
}

}  // namespace kavo::shell
