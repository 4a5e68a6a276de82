// GoogleTest main for tests of Qt classes: they run inside an application object.
#include <gmock/gmock.h>

#ifdef KAVO_TEST_GUI
#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <unistd.h>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
#ifdef KAVO_TEST_GUI
    // Window and browser tests run without a display, also when test discovery starts this
    // program outside CTest's environment. The browser engine wants shared GL contexts before the
    // application exists, refuses its sandbox as root, and keeps its cache under the home folders,
    // which point at a private temporary folder here.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    if (geteuid() == 0) qputenv("QTWEBENGINE_CHROMIUM_FLAGS", qgetenv("QTWEBENGINE_CHROMIUM_FLAGS") + " --no-sandbox");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QTemporaryDir home;
    for (const char* name : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"})
        qputenv(name, QDir(home.path()).filePath(QString::fromLatin1(name)).toUtf8());
#endif
    TestApp app(argc, argv);
    return RUN_ALL_TESTS();
}
