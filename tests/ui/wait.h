#pragma once

#include <chrono>
#include <functional>

#include <QTest>

namespace jestrel::testing {

// Spins the event loop in short steps until `done` holds or the time is up;
// returns whether it held. For waiting on task callbacks inside GoogleTest.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        QTest::qWait(10);
    }
    return true;
}

}  // namespace jestrel::testing
