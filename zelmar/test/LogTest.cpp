/*
 * Tests for the error and logging helpers: the ZEL_CHECK, ZEL_ASSERT and ZEL_THROW macros must put
 * the expression, message, function name and extension-less source file with the line into the
 * exception text, and a derived exception type keeps that frame. It also checks the Null values
 * per type, and that LogCapture records the level, message and source location, detaches when
 * destroyed and copes with logging from another thread. ZEL_SPEND_TIME must log its label at info
 * level.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <thread>

#include "zelmar/Exception.h"
#include "zelmar/Log.h"
#include "zelmar/Null.h"
#include "zelmar/standin/LogCapture.h"

namespace {

// The check passes only when value is above 3, so 2 throws and 4 does not.
void failCheck(int value) {
    ZEL_CHECK(value > 3, "value {} too small", value);
}

void failAssert(const void* tg) {
    ZEL_ASSERT(tg);
}

void throwPlain() {
    ZEL_THROW("broken {}", 7);
}

struct DerivedError : zel::exception {
    explicit DerivedError(const std::string& msg) : zel::exception(msg) {}
};

void throwDerived() {
    ZEL_THROW_EXCEPTION(DerivedError, "pool {}", "gone");
}

std::string messageOf(void (*fn)()) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no throw>";
}

}  // namespace

// rfind with position 0 tests for a prefix. The text runs "ZEL_CHECK(expr) message [function]
// (file:" and ends with ')' after the line number.
TEST(ExceptionTest, CheckFramesExpressionMessageFunctionAndFile) {
    try {
        failCheck(2);
        FAIL() << "no throw";
    } catch (const zel::exception& e) {
        const std::string text = e.what();
        EXPECT_EQ(text.rfind("ZEL_CHECK(value > 3) value 2 too small [failCheck] (zelmar/test/LogTest:", 0), 0u)
            << text;
        EXPECT_EQ(text.back(), ')');
    }
    EXPECT_NO_THROW(failCheck(4));
}

TEST(ExceptionTest, AssertAndThrowFrames) {
    try {
        failAssert(nullptr);
        FAIL() << "no throw";
    } catch (const zel::exception& e) {
        // ZEL_ASSERT takes no message, so the frame follows the expression directly. ZEL_THROW
        // starts its text with "EXCEPTION:".
        EXPECT_EQ(std::string(e.what()).rfind("ZEL_ASSERT(tg) [failAssert] (zelmar/test/LogTest:", 0), 0u);
    }
    EXPECT_EQ(messageOf(throwPlain).rfind("EXCEPTION: broken 7 [throwPlain] (zelmar/test/LogTest:", 0), 0u);

    // A derived type keeps the frame and is caught as zel::exception.
    try {
        throwDerived();
        FAIL() << "no throw";
    } catch (const DerivedError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("EXCEPTION: pool gone [throwDerived] (", 0), 0u);
    }
}

TEST(ExceptionTest, CheckInsideLambdaNamesOperatorCall) {
    auto fn = [] { ZEL_CHECK(false, "in lambda"); };
    try {
        fn();
        FAIL() << "no throw";
    } catch (const zel::exception& e) {
        // Inside a lambda the function name is operator(), and find is used because only that
        // fragment is certain.
        EXPECT_NE(std::string(e.what()).find("ZEL_CHECK(false) in lambda [operator()] ("), std::string::npos)
            << e.what();
    }
}

TEST(ExceptionTest, SrcFileTextDropsOnlyTheLastExtension) {
    // Only the last extension is dropped, and only when it comes after the last slash, so "a.b/c"
    // stays as it is.
    EXPECT_EQ(zel::detail::srcFileText("plugin_augmenta/src/IndicatorAggImp.cpp"), "plugin_augmenta/src/IndicatorAggImp");
    EXPECT_EQ(zel::detail::srcFileText("utilities/thread/algorithm.h"), "utilities/thread/algorithm");
    EXPECT_EQ(zel::detail::srcFileText("a.b/c"), "a.b/c");
    EXPECT_EQ(zel::detail::srcFileText("x.tar.gz"), "x.tar");
}

TEST(ExceptionTest, DerivesDirectlyFromStdException) {
    // zel::exception derives from std::exception but not from std::runtime_error, and a default
    // instance has an empty what().
    static_assert(std::is_base_of_v<std::exception, zel::exception>);
    static_assert(!std::is_base_of_v<std::runtime_error, zel::exception>);
    EXPECT_STREQ(zel::exception().what(), "");
    EXPECT_STREQ(zel::exception(std::string("abc")).what(), "abc");
}

TEST(NullTest, Values) {
    EXPECT_TRUE(std::isnan(zel::Null<double>()));
    EXPECT_TRUE(std::isnan(zel::Null<float>()));
    EXPECT_EQ(zel::Null<int32_t>(), INT32_MAX);
    EXPECT_EQ(zel::Null<int64_t>(), INT64_MAX);
    EXPECT_EQ(zel::Null<uint32_t>(), 4294967295u);
    EXPECT_EQ(zel::Null<uint64_t>(), UINT64_MAX);
    EXPECT_EQ(zel::Null<size_t>(), UINT64_MAX);
}

// Debug output falls below the default level, so only two records are captured. The recorded line
// is that of ZEL_INFO, and the function is gtest's TestBody.
TEST(LogTest, CaptureSeesLevelMessageAndSourceLocation) {
    zel::standin::LogCapture capture;
    ZEL_INFO("hello {}", 42);
    const int line = __LINE__ - 1;
    ZEL_ERROR("failed {}", "x");
    ZEL_DEBUG("below the default level");

    const auto recs = capture.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].level, spdlog::level::info);
    EXPECT_EQ(recs[0].message, "hello 42");
    EXPECT_EQ(recs[0].file, "zelmar/test/LogTest.cpp");
    EXPECT_EQ(recs[0].line, line);
    EXPECT_EQ(recs[0].function, "TestBody");
    // count matches level and message substring together, so an empty substring counts every
    // record at that level.
    EXPECT_EQ(capture.count(spdlog::level::err, "failed x"), 1u);
    EXPECT_EQ(capture.count(spdlog::level::info, "failed"), 0u);
    EXPECT_EQ(capture.count(spdlog::level::info, ""), 1u);

    capture.clear();
    EXPECT_TRUE(capture.records().empty());
}

TEST(LogTest, CaptureDetachesOnDestructionAndToleratesConcurrentLogging) {
    // Background warnings may land in a foreground capture, so count is given the exact foreground
    // text. Each capture must detach cleanly at the end of its iteration.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            ZEL_WARN("background line");
        }
    });
    for (int i = 0; i < 50; ++i) {
        zel::standin::LogCapture capture;
        ZEL_WARN("foreground line");
        EXPECT_EQ(capture.count(spdlog::level::warn, "foreground line"), 1u);
    }
    stop = true;
    writer.join();

    // While both captures live, each sees records. Once inner is destroyed, outer still receives
    // records, so it counts both messages.
    std::unique_ptr<zel::standin::LogCapture> outer = std::make_unique<zel::standin::LogCapture>();
    {
        zel::standin::LogCapture inner;
        ZEL_INFO("seen by both");
        EXPECT_EQ(inner.count(spdlog::level::info, "seen by both"), 1u);
    }
    ZEL_INFO("seen by outer only");
    EXPECT_EQ(outer->count(spdlog::level::info, "seen by"), 2u);
}

TEST(LogTest, SpendTimerLogsLabelAtInfo) {
    zel::standin::LogCapture capture;
    {
        // The timer logs once at scope exit, as "saveFactor spend time: ... ms".
        ZEL_SPEND_TIME("saveFactor");
    }
    const auto recs = capture.records();
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, spdlog::level::info);
    EXPECT_EQ(recs[0].message.rfind("saveFactor spend time: ", 0), 0u);
    EXPECT_EQ(recs[0].message.substr(recs[0].message.size() - 3), " ms");
    // lang_htr returns "text" unchanged here.
    EXPECT_EQ(zel::lang_htr("text"), "text");
}
