// GoogleTest main for tests of Qt classes: they run inside an application object.
#include <gmock/gmock.h>

#ifdef KAVO_TEST_GUI
#include <QApplication>
using TestApp = QApplication;
#else
#include <QCoreApplication>
using TestApp = QCoreApplication;
#endif

int main(int argc, char** argv) {
    ::testing::InitGoogleMock(&argc, argv);
    TestApp app(argc, argv);
    return RUN_ALL_TESTS();
}
