/*
 * Checks that a level watch raises one signal per arming: arm stores a pair of levels, publish
 * compares each new pair with it, and takeSignal hands the signal over once.
 */
#include "apo/control/RuntimeLevelWatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavo::apo {
namespace {

TEST(RuntimeLevelWatchTest, SignalsOnceWhenALevelMovesBy5FromTheArmedValues) {
    // Comparisons with NaN are false, so a bare test for a difference of 5 or more would miss this
    // case; the table wants it signalled.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const struct {
        const char* name;
        RuntimeLevels now;
        bool signalled;
    } cases[] = {
        {"unchanged", {40.0, 12.0}, false},
        {"peak 4.99 up", {44.99, 12.0}, false},
        {"peak 5 up", {45.0, 12.0}, true},
        {"peak 5 down", {35.0, 12.0}, true},
        {"delay 4.5 down", {40.0, 7.5}, false},
        {"delay 5 up", {40.0, 17.0}, true},
        {"both under 5", {43.0, 15.0}, false},
        {"a level that is not a number", {nan, 12.0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeLevelWatch watch;
        watch.arm({40.0, 12.0});
        watch.publish(c.now);
        EXPECT_EQ(watch.takeSignal(), c.signalled);
        // Later blocks add nothing until the server arms it again.
        watch.publish(c.now);
        watch.publish({100.0, 100.0});
        // A signal already taken ended the arming, so nothing follows; a watch still armed at 40
        // and 12 sees moves of 60 and 88.
        EXPECT_EQ(watch.takeSignal(), !c.signalled);
    }
}

TEST(RuntimeLevelWatchTest, SilentUnlessArmed) {
    RuntimeLevelWatch watch;
    watch.publish({100.0, 100.0});
    EXPECT_FALSE(watch.takeSignal());
    watch.arm({0.0, 0.0});
    watch.disarm();
    watch.publish({100.0, 100.0});
    EXPECT_FALSE(watch.takeSignal());
    // A new arming compares with its own values.
    watch.arm({100.0, 100.0});
    watch.publish({100.0, 100.0});
    EXPECT_FALSE(watch.takeSignal());
    watch.publish({0.0, 100.0});
    EXPECT_TRUE(watch.takeSignal());
}

}  // namespace
}  // namespace kavo::apo
