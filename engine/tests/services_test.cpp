// Process services: thread cap and parallel loops, timer, logging, frames and sub-stepping.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "jet/animation.h"
#include "jet/logging.h"
#include "jet/parallel.h"
#include "jet/timer.h"

namespace {

using namespace jet;

// Restores the process-wide cap after each test.
class ThreadCapTest : public ::testing::Test {
protected:
    // The cap is process-wide, so it is saved here and put back in TearDown; without that, a later
    // test would run under whatever cap the last test here left set.
    void SetUp() override { _saved = maxNumberOfThreads(); }
    void TearDown() override { setMaxNumberOfThreads(_saved); }

private:
    // Holds the cap read in SetUp; stays 0 only if SetUp never ran.
    unsigned int _saved = 0;
};

TEST_F(ThreadCapTest, SetStoresAtLeastOne) {
    // Each pair is the value set and the value expected back: 0 must read back as 1, and every
    // other value as itself.
    const std::vector<std::pair<unsigned int, unsigned int>> cases = {{0, 1}, {1, 1}, {2, 2}, {7, 7}, {64, 64}};
    for (const auto& [set, expected] : cases) {
        setMaxNumberOfThreads(set);
        EXPECT_EQ(maxNumberOfThreads(), expected) << "set " << set;
    }
}

TEST_F(ThreadCapTest, LoopsVisitEveryIndexOnceAndStayUnderTheCap) {
    for (unsigned int cap : {1u, 2u, 3u, 8u}) {
        setMaxNumberOfThreads(cap);
        std::atomic<int> active{0};
        std::atomic<int> peak{0};
        // Counts one more running body and raises peak to that count; on failure
        // compare_exchange_weak reloads seen, so the loop ends once peak is already at least now
        // or the exchange succeeds.
        auto enter = [&] {
            const int now = ++active;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
        };

        const size_t n = 20000;
        std::vector<int> hits(n, 0);
        parallelFor(size_t(0), n, [&](size_t i) {
            enter();
            // Adding a value from 1 to 7 instead of 1 makes a repeat visit visible: index 6
            // visited twice would hold 14, not 7.
            hits[i] += static_cast<int>(i % 7) + 1;
            --active;
        });
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[i], static_cast<int>(i % 7) + 1) << "cap " << cap << " i " << i;
        }

        std::vector<int> rangeHits(n, 0);
        // Starting at 3 checks the lower bound is kept: indices 0, 1 and 2 must stay 0.
        parallelRangeFor(size_t(3), n, [&](size_t b, size_t e) {
            enter();
            for (size_t i = b; i < e; ++i) {
                ++rangeHits[i];
            }
            --active;
        });
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(rangeHits[i], i < 3 ? 0 : 1) << "cap " << cap << " i " << i;
        }

        const size_t w = 5, h = 6, d = 37;
        std::vector<int> boxHits(w * h * d, 0);
        // Runs i over [1,5), j over [0,6) and k over [2,37), each cell at i + w*(j + h*k); the
        // stored value is distinct per cell, e.g. (2,3,4) gives 432.
        parallelFor(size_t(1), w, size_t(0), h, size_t(2), d, [&](size_t i, size_t j, size_t k) {
            enter();
            boxHits[i + w * (j + h * k)] += static_cast<int>(i + 10 * j + 100 * k);
            --active;
        });
        for (size_t k = 0; k < d; ++k) {
            for (size_t j = 0; j < h; ++j) {
                for (size_t i = 0; i < w; ++i) {
                    const int expected = (i >= 1 && k >= 2) ? static_cast<int>(i + 10 * j + 100 * k) : 0;
                    ASSERT_EQ(boxHits[i + w * (j + h * k)], expected) << i << "," << j << "," << k;
                }
            }
        }
        // peak covers all three loop shapes for this cap; with a cap of 1, any two bodies
        // overlapping would leave it at 2.
        EXPECT_LE(peak.load(), static_cast<int>(cap)) << "cap " << cap;
    }
}

TEST_F(ThreadCapTest, EmptyRangesDoNothing) {
    int calls = 0;
    parallelFor(5, 5, [&](int) { ++calls; });
    // A begin past the end, 5 to 2, must count as empty too.
    parallelFor(5, 2, [&](int) { ++calls; });
    parallelRangeFor(4, 4, [&](int, int) { ++calls; });
    // Only the first dimension is empty here, and that alone must keep the whole box from running.
    parallelFor(0, 0, 0, 3, 0, 3, [&](int, int, int) { ++calls; });
    EXPECT_EQ(calls, 0);
    // An empty range must give back the initial value, 1.5.
    EXPECT_EQ(parallelReduce(size_t(3), size_t(3), 1.5, [](size_t, size_t) { return 0.0; },
                             [](double a, double b) { return a + b; }),
              1.5);
}

TEST_F(ThreadCapTest, ReduceIsBitIdenticalForAnyCap) {
    // Terms of very different size, so any change of summation order shows in the bits.
    const size_t n = 100003;
    std::vector<double> terms(n);
    for (size_t i = 0; i < n; ++i) {
        // Magnitudes step through 1e-8 up to 1e8 as i % 17 goes from 0 to 16, with the sign from
        // sin; e.g. i = 16 is sin(5.92) times 1e8.
        terms[i] = std::sin(0.37 * static_cast<double>(i)) * std::pow(10.0, static_cast<double>(i % 17) - 8.0);
    }
    auto sumRange = [&](size_t b, size_t e) {
        double s = 0.0;
        for (size_t i = b; i < e; ++i) {
            s += terms[i];
        }
        return s;
    };
    auto plus = [](double a, double b) { return a + b; };

    // Reference: the same fixed chunks summed serially in order.
    double reference = 0.0;
    // Each 1000-term chunk is summed on its own and the chunk sums are added in index order, so
    // only the same chunking and combine order can match this bit for bit.
    for (size_t b = 0; b < n; b += 1000) {
        reference += sumRange(b, std::min(n, b + 1000));
    }
    for (unsigned int cap : {1u, 2u, 8u}) {
        setMaxNumberOfThreads(cap);
        // The trailing 1000 matches the reference's chunk size; the exact EXPECT_EQ below rests on
        // the two agreeing.
        const double sum = parallelReduce(size_t(0), n, 0.0, sumRange, plus, 1000);
        EXPECT_EQ(sum, reference) << "cap " << cap;
        // Maximum does not depend on order, so this reduce relies on the default chunking.
        const double maxAbs = parallelReduce(
            size_t(0), n, 0.0,
            [&](size_t b, size_t e) {
                double m = 0.0;
                for (size_t i = b; i < e; ++i) m = std::max(m, std::abs(terms[i]));
                return m;
            },
            [](double a, double b) { return std::max(a, b); });
        // Terms with i % 17 == 16 are scaled by 1e8, and among the thousands of them some have
        // |sin| above 0.1.
        EXPECT_GT(maxAbs, 1e7);
    }
}

TEST_F(ThreadCapTest, CapChangesWhileLoopsRun) {
    // Re-creating the arena under running loops must be safe.
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        // c runs 1, 2, 3, 4, 1, ... because c % 4 + 1 maps 4 back to 1.
        unsigned int c = 1;
        while (!stop) {
            setMaxNumberOfThreads(c);
            c = c % 4 + 1;
            std::this_thread::yield();
        }
    });
    long long total = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<long long> v(1000, 0);
        // Each round writes v[i] = i, so the sum of any round is 0 + 1 + ... + 999.
        parallelFor(size_t(0), v.size(), [&](size_t i) { v[i] = static_cast<long long>(i); });
        for (long long x : v) total += x;
    }
    stop = true;
    changer.join();
    // 200 rounds of 999 * 1000 / 2 = 499500 each give 99900000; a missed or doubled index would
    // change it.
    EXPECT_EQ(total, 200LL * 999 * 1000 / 2);
}

// The plain-thread backend of sanitizer builds, called directly so every build runs it.
TEST_F(ThreadCapTest, PlainThreadLoopsCoverEachIndexOnceReuseTheirThreadsAndPassOnErrors) {
    // The cap of 4 set here bounds the slices each direct call below splits its range into.
    setMaxNumberOfThreads(4);
    const size_t n = 1000;
    // Every count must be exactly 1: 0 means an index was missed, 2 that two slices overlapped.
    auto checkOnce = [&](const std::vector<std::atomic<int>>& hits, const char* what) {
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(hits[i].load(), 1) << what << " i " << i;
        }
    };

    // Many loops in a row run on threads that are kept: every thread that ran a slice is still
    // there afterwards (kernel ids, not reused this soon).
    std::mutex idsMutex;
    // Gathers the kernel thread id of every slice over all 50 loops.
    std::set<pid_t> ids;
    for (int loop = 0; loop < 50; ++loop) {
        std::vector<std::atomic<int>> hits(n);
        internal::runOnThreads(0, n, [&](size_t b, size_t e) {
            for (size_t i = b; i < e; ++i) {
                ++hits[i];
            }
            // Slices run on several threads at once and std::set has no locking of its own.
            std::lock_guard<std::mutex> lock(idsMutex);
            ids.insert(gettid());
        });
        checkOnce(hits, "in a row");
    }
    for (const pid_t id : ids) {
        // /proc/self/task lists the process's live threads, so a thread that ended after its loop
        // would have no entry.
        EXPECT_TRUE(std::filesystem::exists("/proc/self/task/" + std::to_string(id))) << "thread " << id << " has ended";
    }

    // A loop nested in a slice, and loops from several threads at once, while the kept threads
    // are busy.
    std::vector<std::atomic<int>> nested(n);
    // The outer loop covers the quarters 0 to 3; each slice runs an inner loop over its quarter,
    // e.g. q = 1 covers [250, 500).
    internal::runOnThreads(0, 4, [&](size_t b, size_t e) {
        for (size_t q = b; q < e; ++q) {
            internal::runOnThreads(q * n / 4, (q + 1) * n / 4, [&](size_t ib, size_t ie) {
                for (size_t i = ib; i < ie; ++i) {
                    ++nested[i];
                }
            });
        }
    });
    checkOnce(nested, "nested");
    std::vector<std::vector<std::atomic<int>>> concurrent;
    for (int t = 0; t < 3; ++t) {
        concurrent.emplace_back(n);
    }
    std::vector<std::thread> callers;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value so each caller keeps its own index instead of reading the loop
        // variable as it changes.
        callers.emplace_back([&, t] {
            for (int loop = 0; loop < 20; ++loop) {
                std::vector<std::atomic<int>>& hits = concurrent[static_cast<size_t>(t)];
                internal::runOnThreads(0, n, [&](size_t b, size_t e) {
                    for (size_t i = b; i < e; ++i) {
                        // Only the first of the 20 loops adds 1; the other 19 still run the
                        // threads but add 0, so each index must end at exactly 1.
                        hits[i] += loop == 0 ? 1 : 0;
                    }
                });
            }
        });
    }
    for (std::thread& c : callers) {
        c.join();
    }
    for (const auto& hits : concurrent) {
        checkOnce(hits, "concurrent");
    }

    // A slice's exception reaches the caller once every slice has ended; the next loop runs.
    std::atomic<int> ended{0};
    // Slices whose begin is 4 or more throw; the range of 8 is split under the cap of 4.
    EXPECT_THROW(internal::runOnThreads(0, 8, [&](size_t b, size_t) {
        ++ended;
        if (b >= 4) {
            throw std::runtime_error("slice failed");
        }
    }), std::runtime_error);
    // ended reaching 4 only after the throw has come back shows the exception was held until all
    // four slices had finished.
    EXPECT_EQ(ended.load(), 4);
    std::vector<std::atomic<int>> after(n);
    // A plain loop right after the failure must still cover each index once.
    internal::runOnThreads(0, n, [&](size_t b, size_t e) {
        for (size_t i = b; i < e; ++i) {
            ++after[i];
        }
    });
    checkOnce(after, "after an error");
}

TEST(TimerTest, MeasuresAndResets) {
    Timer timer;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const double first = timer.durationInSeconds();
    // The 25 ms sleep sets a floor on the first reading.
    EXPECT_GE(first, 0.025);
    timer.reset();
    // After reset the clock starts again, so the next reading is below first.
    EXPECT_LT(timer.durationInSeconds(), first);
}

TEST(LoggingTest, HeaderLevelsAndStreams) {
    std::ostringstream out, err;
    // Info, warn and debug go to out, errors to err, so the line counts below show where each
    // level was routed.
    Logging::setInfoStream(&out);
    Logging::setWarnStream(&out);
    Logging::setDebugStream(&out);
    Logging::setErrorStream(&err);

    Logging::setLevel(LoggingLevel::All);
    JET_INFO << "cells " << 42;
    JET_ERROR << "bad";
    // From here Info and Debug are dropped and Warn and Error kept.
    Logging::setLevel(LoggingLevel::Warn);
    JET_INFO << "dropped";
    JET_DEBUG << "dropped";
    JET_WARN << "kept";
    // mute drops even errors until unmute.
    Logging::mute();
    JET_ERROR << "silenced";
    Logging::unmute();
    // Detaches every stream before out and err go out of scope, so later logging does not write
    // into destroyed streams.
    Logging::setAllStream(nullptr);

    // Group 1 is the level tag, group 2 the message after the date and time.
    const std::regex line(R"(\[(INFO|WARN|ERROR|DEBUG)\] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d (.*))");
    std::vector<std::string> outLines, errLines;
    std::istringstream outIn(out.str()), errIn(err.str());
    for (std::string s; std::getline(outIn, s);) outLines.push_back(s);
    for (std::string s; std::getline(errIn, s);) errLines.push_back(s);

    // out must hold "cells 42" at INFO and "kept" at WARN; the debug line came after the level was
    // raised to Warn.
    ASSERT_EQ(outLines.size(), 2u) << out.str();
    ASSERT_EQ(errLines.size(), 1u) << err.str();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(outLines[0], m, line));
    EXPECT_EQ(m[1], "INFO");
    EXPECT_EQ(m[2], "cells 42");
    ASSERT_TRUE(std::regex_match(outLines[1], m, line));
    EXPECT_EQ(m[1], "WARN");
    ASSERT_TRUE(std::regex_match(errLines[0], m, line));
    EXPECT_EQ(m[1], "ERROR");
    EXPECT_EQ(m[2], "bad");
}

namespace {
// One record per call to the sink.
struct SunkLine {
    LoggingLevel level;
    std::string file;
    int line;
    std::string message;
};
// The sink is a plain function with no context, so it reaches its vector through this pointer;
// KeepLine dereferences it unchecked, so it must be set before the sink is installed and cleared
// after.
std::vector<SunkLine>* gSunk = nullptr;
void KeepLine(LoggingLevel level, const char* file, int line, const std::string& message) {
    gSunk->push_back({level, file, line, message});
}
}  // namespace

TEST(LoggingTest, ASinkTakesEveryLineInsteadOfTheStreams) {
    std::ostringstream out;
    Logging::setAllStream(&out);
    std::vector<SunkLine> lines;
    gSunk = &lines;
    Logging::setSink(KeepLine);
    // Records the line of the JET_WARN statement so the line the sink receives can be compared
    // with it.
    const int warnLine = __LINE__ + 1;
    JET_WARN << "grid " << 0;
    JET_ERROR << "bad";
    // Removing the sink sends lines back to the streams, as the "streams again" check shows.
    Logging::setSink(nullptr);
    JET_INFO << "streams again";
    Logging::setAllStream(nullptr);
    gSunk = nullptr;

    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LoggingLevel::Warn);
    EXPECT_EQ(lines[0].message, "grid 0");
    EXPECT_EQ(lines[0].line, warnLine);
    EXPECT_NE(lines[0].file.find("services_test.cpp"), std::string::npos) << lines[0].file;
    EXPECT_EQ(lines[1].level, LoggingLevel::Error);
    EXPECT_EQ(lines[1].message, "bad");
    // A line taken by the sink must not also reach the stream.
    EXPECT_EQ(out.str().find("grid"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("streams again"), std::string::npos) << out.str();
}

TEST(FrameTest, DefaultsTimeAndAdvance) {
    Frame f;
    EXPECT_EQ(f.index, 0);
    // A default frame is index 0 at 60 frames per second.
    EXPECT_DOUBLE_EQ(f.timeIntervalInSeconds, 1.0 / 60.0);
    Frame g(3, 0.25);
    // Time is index times interval: 3 * 0.25 = 0.75.
    EXPECT_DOUBLE_EQ(g.timeInSeconds(), 0.75);
    ++g;
    EXPECT_EQ(g.index, 4);
    // Post-increment yields the old index 4 and leaves g at 5, so advance(10) reaches 15, at 15 *
    // 0.25 = 3.75 s.
    EXPECT_EQ((g++).index, 4);
    g.advance(10);
    EXPECT_EQ(g.index, 15);
    EXPECT_DOUBLE_EQ(g.timeInSeconds(), 3.75);
}

// Records every sub-step and initialisation; sub-step counts come from a rule.
class RecordingAnimation : public PhysicsAnimation {
public:
    // Gives the adaptive sub-step count from the remaining frame time and the steps taken so far;
    // left empty, every ask returns 1.
    std::function<unsigned int(double remaining, size_t stepsSoFar)> rule;
    int initializations = 0;
    std::vector<double> steps;
    // Simulation time at the start of each sub-step.
    std::vector<double> timesAtStep;
    // Each remaining time numberOfSubTimeSteps was asked with, in order.
    std::vector<double> remainingAsked;

protected:
    void onInitialize() override {
        ++initializations;
        // Initialisation must come before any sub-step.
        EXPECT_TRUE(steps.empty());
    }
    void onAdvanceTimeStep(double dt) override {
        steps.push_back(dt);
        timesAtStep.push_back(currentTimeInSeconds());
    }
    unsigned int numberOfSubTimeSteps(double remaining) const override {
        // The override is const, yet each ask has to be recorded.
        const_cast<RecordingAnimation*>(this)->remainingAsked.push_back(remaining);
        return rule ? rule(remaining, steps.size()) : 1u;
    }
};

TEST(PhysicsAnimationTest, FrameBookkeeping) {
    struct Case {
        const char* name;
        std::vector<int> updates;
        int initializations;
        size_t steps;
        int finalIndex;
    };
    // With one sub-step per frame, steps counts frames run: "jump from start" runs 0, 1, 2 for 3;
    // "jump later" runs 0, then 1 to 3, for 4; "going back" runs 0 and 1, then update(0) adds
    // nothing.
    const std::vector<Case> cases = {
        {"in order", {0, 1, 2}, 1, 3, 2},
        {"same index twice", {0, 0, 1, 1}, 1, 2, 1},
        {"jump from start", {2}, 1, 3, 2},
        {"jump later", {0, 3}, 1, 4, 3},
        {"going back", {1, 0}, 1, 2, 1},
        {"index -1 never starts", {-1}, 0, 0, -1},
        {"negative then start", {-5, 0}, 1, 1, 0},
    };
    for (const Case& c : cases) {
        RecordingAnimation anim;
        // A fresh animation reports frame -1, before any frame has run.
        EXPECT_EQ(anim.currentFrame().index, -1);
        size_t counted = 0;
        for (int index : c.updates) {
            anim.update(Frame(index, 0.1));
            // Summing this after each update must give the total, so it counts the steps of the
            // latest update only.
            counted += anim.lastNumberOfSubTimeSteps();
        }
        EXPECT_EQ(counted, c.steps) << c.name;
        EXPECT_EQ(anim.initializations, c.initializations) << c.name;
        EXPECT_EQ(anim.steps.size(), c.steps) << c.name;
        EXPECT_EQ(anim.currentFrame().index, c.finalIndex) << c.name;
        for (double dt : anim.steps) {
            EXPECT_DOUBLE_EQ(dt, 0.1) << c.name;
        }
    }
}

TEST(PhysicsAnimationTest, BookkeepingTimeLagsOneFrame) {
    RecordingAnimation anim;
    for (Frame f(0, 0.1); f.index < 16; ++f) {
        anim.update(f);
    }
    // After frame 15 the time is 15 * 0.1 = 1.5, the start of frame 15 and not its end.
    EXPECT_NEAR(anim.currentTimeInSeconds(), 1.5, 1e-12);

    RecordingAnimation single;
    for (int n = 0; n < 16; ++n) {
        single.advanceSingleFrame();
    }
    EXPECT_EQ(single.currentFrame().index, 15);
    // 16 single frames reach index 15 at the default 1/60 interval, again one frame behind.
    EXPECT_NEAR(single.currentTimeInSeconds(), 15.0 / 60.0, 1e-12);

    // Frame 0 starts from -1/60 whatever the frame rate; frame k from (k-1) * interval.
    RecordingAnimation fps24;
    fps24.setIsUsingFixedSubTimeSteps(true);
    fps24.setNumberOfFixedSubTimeSteps(2);
    for (Frame f(0, 1.0 / 24.0); f.index < 3; ++f) {
        fps24.update(f);
    }
    const std::vector<double> expected = {-1.0 / 60.0, -1.0 / 60.0 + 1.0 / 48.0, 0.0, 1.0 / 48.0,
                                          1.0 / 24.0, 1.0 / 24.0 + 1.0 / 48.0};
    ASSERT_EQ(fps24.timesAtStep.size(), expected.size());
    for (size_t n = 0; n < expected.size(); ++n) {
        EXPECT_NEAR(fps24.timesAtStep[n], expected[n], 1e-12) << n;
    }
}

TEST(PhysicsAnimationTest, SubStepCounts) {
    struct Case {
        const char* name;
        bool fixed;
        unsigned int fixedCount;
        std::function<unsigned int(double, size_t)> rule;
        std::vector<double> expectedSteps;  // in units of the interval
    };
    // All cases use a 0.12 interval. The 1e-9 keeps 0.12 / 0.03 from rounding just above 4 and
    // ceiling to 5; asked again after each step, the rule gives 3, 2, 1 and keeps the 0.03 step.
    const std::vector<Case> cases = {
        {"fixed one", true, 1, nullptr, {1.0}},
        {"fixed four", true, 4, nullptr, {0.25, 0.25, 0.25, 0.25}},
        {"fixed zero is one", true, 0, nullptr, {1.0}},
        {"adaptive constant rate",
         false,
         1,
         [](double remaining, size_t) { return static_cast<unsigned int>(std::ceil(remaining / 0.03 - 1e-9)); },
         {0.25, 0.25, 0.25, 0.25}},
        // The count is asked again after each sub-step: 3, then 1 for the rest.
        {"adaptive recomputed", false, 1, [](double, size_t s) { return s == 0 ? 3u : 1u; }, {1.0 / 3, 2.0 / 3}},
        {"adaptive zero is one", false, 1, [](double, size_t) { return 0u; }, {1.0}},
    };
    for (const Case& c : cases) {
        RecordingAnimation anim;
        anim.setIsUsingFixedSubTimeSteps(c.fixed);
        anim.setNumberOfFixedSubTimeSteps(c.fixedCount);
        anim.rule = c.rule;
        anim.update(Frame(0, 0.12));
        ASSERT_EQ(anim.steps.size(), c.expectedSteps.size()) << c.name;
        double total = 0.0;
        for (size_t n = 0; n < c.expectedSteps.size(); ++n) {
            EXPECT_NEAR(anim.steps[n], c.expectedSteps[n] * 0.12, 1e-12) << c.name << " step " << n;
            total += anim.steps[n];
        }
        // However the frame is split, its sub-steps must add up to the whole interval.
        EXPECT_NEAR(total, 0.12, 1e-14) << c.name;
        EXPECT_EQ(anim.lastNumberOfSubTimeSteps(), c.expectedSteps.size()) << c.name;
        // Fixed counts never ask for a count; the first adaptive ask sees the full interval.
        if (c.fixed) {
            EXPECT_TRUE(anim.remainingAsked.empty()) << c.name;
        } else {
            EXPECT_NEAR(anim.remainingAsked.front(), 0.12, 1e-15) << c.name;
        }
    }
}

// However many sub-steps the solver asks for, an adaptive frame takes at most the bound: the
// rest of the frame is split evenly over the sub-steps left, the frame still ends on time, and
// one warning names each frame that reached the bound. Counts within the bound are untouched.
TEST(PhysicsAnimationTest, AFrameKeepsItsSubStepBound) {
    const unsigned int kDefault = PhysicsAnimation::kDefaultMaxNumberOfSubTimeStepsPerFrame;
    struct Case {
        const char* name;
        unsigned int bound;  // 0: the default
        std::function<unsigned int(double, size_t)> rule;
        int lastFrame;  // frames 0 .. lastFrame in one update
        size_t stepsPerFrame;
        bool warned;
    };
    // Case names give the rule; e.g. "exactly the bound" asks 4, 3, 2, 1, which always fits 4
    // steps of 0.03, so it must not warn.
    const std::vector<Case> cases = {
        {"seven asked, bound four", 4, [](double, size_t) { return 7u; }, 0, 4, true},
        // The solver's own cap per ask, asked again after every sub-step: without the bound
        // the remaining time would shrink geometrically for about 3e7 sub-steps (a cheap case
        // comes first, so a missing bound fails fast).
        {"a million asked every time, default bound", 0, [](double, size_t) { return 1000000u; }, 0, kDefault, true},
        {"everything asked, bound one", 1, [](double, size_t) { return 4000000000u; }, 0, 1, true},
        {"two frames in one update, each bounded", 3, [](double, size_t) { return 50u; }, 1, 3, true},
        {"exactly the bound", 4, [](double, size_t s) { return static_cast<unsigned int>(4 - s % 4); }, 0, 4, false},
        {"within the bound", 10, [](double, size_t s) { return s == 0 ? 3u : 1u; }, 0, 2, false},
    };
    std::vector<SunkLine> lines;
    gSunk = &lines;
    // Warnings are caught by the sink so each case can count them.
    Logging::setSink(KeepLine);
    for (const Case& c : cases) {
        lines.clear();
        RecordingAnimation anim;
        anim.setIsUsingFixedSubTimeSteps(false);
        // A bound of 0 in a case means the default is left in place.
        if (c.bound != 0) {
            anim.setMaxNumberOfSubTimeStepsPerFrame(c.bound);
        }
        EXPECT_EQ(anim.maxNumberOfSubTimeStepsPerFrame(), c.bound != 0 ? c.bound : kDefault) << c.name;
        anim.rule = c.rule;
        anim.update(Frame(c.lastFrame, 0.12));
        // From a fresh animation, update runs frames 0 through lastFrame, one more than lastFrame.
        const size_t frames = static_cast<size_t>(c.lastFrame) + 1;
        ASSERT_EQ(anim.steps.size(), frames * c.stepsPerFrame) << c.name;
        EXPECT_EQ(anim.lastNumberOfSubTimeSteps(), frames * c.stepsPerFrame) << c.name;
        for (size_t f = 0; f < frames; ++f) {
            double total = 0.0;
            for (size_t n = 0; n < c.stepsPerFrame; ++n) {
                total += anim.steps[f * c.stepsPerFrame + n];
            }
            EXPECT_NEAR(total, 0.12, 1e-12) << c.name << " frame " << f;
        }
        if (c.warned) {
            // Split evenly once the bound is in reach from the first ask.
            for (double dt : anim.steps) {
                // Each step is the interval over the bound, e.g. 0.12 / 4 = 0.03 for bound 4.
                EXPECT_NEAR(dt, 0.12 / static_cast<double>(c.stepsPerFrame), 1e-15) << c.name;
            }
            ASSERT_EQ(lines.size(), frames) << c.name;
            for (size_t f = 0; f < frames; ++f) {
                EXPECT_EQ(lines[f].level, LoggingLevel::Warn) << c.name;
                // The warning names the frame and the bound in force.
                EXPECT_EQ(lines[f].message, "frame " + std::to_string(f) +
                                                " asked for more sub-steps than the bound of " +
                                                std::to_string(anim.maxNumberOfSubTimeStepsPerFrame()) +
                                                " per frame allows: some were made longer than the solver's "
                                                "time-step rule asks")
                    << c.name;
            }
        } else {
            EXPECT_TRUE(lines.empty()) << c.name;
        }
    }

    // One ask past the bound, then the solver is content with one step for the rest: only that
    // ask is cut (5 sub-steps' worth instead of 9), and the frame still warns.
    lines.clear();
    RecordingAnimation once;
    once.setIsUsingFixedSubTimeSteps(false);
    once.setMaxNumberOfSubTimeStepsPerFrame(5);
    // The first ask of 9 is cut to 5 steps' worth, 0.024, then one step takes the remaining 0.096,
    // four fifths of the frame.
    once.rule = [](double, size_t s) { return s == 0 ? 9u : 1u; };
    once.update(Frame(0, 0.12));
    ASSERT_EQ(once.steps.size(), 2u);
    EXPECT_NEAR(once.steps[0], 0.12 / 5.0, 1e-15);
    EXPECT_NEAR(once.steps[1], 0.12 * 4.0 / 5.0, 1e-15);
    EXPECT_EQ(lines.size(), 1u);

    // The sink goes before gSunk is cleared, so no later line reaches KeepLine through a null
    // pointer.
    Logging::setSink(nullptr);
    gSunk = nullptr;

    RecordingAnimation fixed;
    // A bound of 0 is stored as 1.
    fixed.setMaxNumberOfSubTimeStepsPerFrame(0);
    EXPECT_EQ(fixed.maxNumberOfSubTimeStepsPerFrame(), 1u);
    // A fixed count is the caller's own and is not bounded.
    fixed.setNumberOfFixedSubTimeSteps(5);
    // Five fixed sub-steps run even though the bound is 1.
    fixed.update(Frame(0, 0.1));
    EXPECT_EQ(fixed.steps.size(), 5u);
}

}  // namespace
