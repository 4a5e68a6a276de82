#pragma once
// Waiting in tests for something the event loop brings about.

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <functional>

namespace kavo::test {

// Runs the event loop until `done` holds; the generous bound only keeps a broken case from
// hanging the test. Returns `done()`.
inline bool waitFor(const std::function<bool()>& done, int milliseconds = 30000) {
    QDeadlineTimer deadline(milliseconds);
    while (!done() && !deadline.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

}  // namespace kavo::test
