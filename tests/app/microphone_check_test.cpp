// The microphone check on hand-fed devices: numbers, replacing and stopping by number, and
// the report rate.
#include "app/recording/microphone_check.h"
#include "capture_kit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace orvel;
using namespace orvel::test;
using namespace std::chrono_literals;

class Reports {
public:
    MicrophoneCheck::Report report() {
        return [this](const Signal & signal) {
            {
                const std::lock_guard lock(mutex_);
                signals_.push_back(signal);
            }
            arrived_.notify_all();
        };
    }
    std::size_t count() const {
        const std::lock_guard lock(mutex_);
        return signals_.size();
    }
    Signal last() const {
        const std::lock_guard lock(mutex_);
        return signals_.back();
    }
    // Until a report from the `from`th on satisfies `want`, a minute at most.
    bool wait_for(std::size_t from, const std::function<bool(const Signal &)> & want) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 1min, [&] {
            return std::any_of(signals_.begin() + static_cast<std::ptrdiff_t>(std::min(from, signals_.size())),
                               signals_.end(), want);
        });
    }
    // Until `n` reports came, a minute at most.
    bool wait_for(std::size_t n) {
        std::unique_lock lock(mutex_);
        return arrived_.wait_for(lock, 1min, [&] { return signals_.size() >= n; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<Signal> signals_;
};

TEST(MicrophoneCheckThread, NumbersReplaceAndStopByNumber) {
    FakeDevices devices;
    devices.plug("", {"Встроенный микрофон"});
    devices.plug("usb", {"USB"});
    Reports reports;
    MicrophoneCheck check(devices.opener(), reports.report());

    const auto failed = check.start("gone");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "выбранный микрофон не подключён");

    const auto first = check.start(std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(*first, 0u);
    ASSERT_TRUE(reports.wait_for(1));
    EXPECT_EQ(reports.last().microphone, "Встроенный микрофон");
    const auto second = check.start("usb");
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(*second, 1u);
    EXPECT_FALSE(devices.running(0));  // the first check was finished

    check.stop(0);  // a late stop of the older check
    EXPECT_TRUE(devices.running(1));
    const std::size_t before = reports.count();
    devices.deliver(std::vector<float>(4800, 0.5f));
    const float level = 1 + 20 * std::log10(0.5f) / 60;
    EXPECT_TRUE(reports.wait_for(before, [&](const Signal & signal) {
        return signal.microphone == "USB" && std::abs(signal.level - level) < 1e-6f;
    }));

    check.stop(1);
    EXPECT_FALSE(devices.running(1));
    const std::size_t stopped = reports.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reports.count(), stopped);
}

TEST(MicrophoneCheckThread, ReportsTenTimesASecondAtMost) {
    FakeDevices devices;
    devices.plug("", {"Встроенный микрофон"});
    Reports reports;
    MicrophoneCheck check(devices.opener(), reports.report());
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_TRUE(check.start(std::nullopt));
    // Blocks arriving all the time do not make the reports come faster.
    for (int i = 0; i < 100; ++i) {
        devices.deliver(std::vector<float>(480, 0.1f));
        std::this_thread::sleep_for(10ms);
    }
    check.stop(std::nullopt);
    const auto elapsed = std::chrono::steady_clock::now() - begin;
    const auto ticks = static_cast<std::size_t>(elapsed / 100ms);
    // At least one report per 100 ms tick is asked of a loaded machine only loosely.
    EXPECT_LE(reports.count(), ticks + 1);
    EXPECT_GE(reports.count(), std::min<std::size_t>(ticks, 3));
}

}  // namespace
