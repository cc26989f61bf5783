// Where a diagnostic line goes, against a JNIEnv of the test's own whose functions record what the
// library asks of the JVM: which calls reach the Java side, with what, and whether the class
// monitor is held at that moment.
#include "bridge/diag.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

#include "streaming/connection_guards.h"
#include "streaming/protocol.h"
#include "streaming/run_table.h"
#include "streaming/socket_wait.h"
#include "streaming/status_update.h"

namespace tidewire {
namespace {

// What the fake JVM saw: each call of a Diagnostics method, in order.
struct JavaCall {
    std::string method;  // "log" or "logThrown"
    jint level;          // for log
    std::string text;    // for log
    jthrowable thrown;   // for logThrown
    bool monitorHeld;    // the class monitor was held during the call
};

struct FakeJvm {
    jint mode = 0;
    int monitorEntries = 0;  // the JVM's monitors are reentrant
    bool monitorHeld = false;
    jthrowable pending = nullptr;
    bool loggerThrows = false;
    std::vector<std::string> strings;  // the texts of the strings made, by handle - 1
    std::vector<JavaCall> calls;
    std::vector<jthrowable> described;  // what ExceptionDescribe printed
    int lookupsUnderMonitor = 0;
};

// Set by the fixture's constructor and reset by its destructor. The fake functions dereference it
// unchecked, so they may run only while a fixture exists.
FakeJvm* jvm = nullptr;

// Distinct non-null handles for what the library only passes back.
template <typename T>
T handle(std::uintptr_t value) {
    return reinterpret_cast<T>(value);
}
const jclass kDiagnosticsClass = handle<jclass>(0x100);
const jfieldID kModeField = handle<jfieldID>(0x200);
const jmethodID kLogMethod = handle<jmethodID>(0x300);
const jmethodID kLogThrownMethod = handle<jmethodID>(0x301);
const jthrowable kThrown = handle<jthrowable>(0x400);
const jthrowable kLoggerFailure = handle<jthrowable>(0x401);

jclass JNICALL findClass(JNIEnv*, const char* name) {
    // Looking a class up can run Java code, so lookups made while the monitor is held are counted
    // apart; the last test of this file requires none.
    if (jvm->monitorHeld) ++jvm->lookupsUnderMonitor;
    return std::string(name) == "com/velk/replication/backend/lpq/Diagnostics" ? kDiagnosticsClass : nullptr;
}
jfieldID JNICALL getStaticFieldID(JNIEnv*, jclass, const char* name, const char*) {
    return std::string(name) == "MODE" ? kModeField : nullptr;
}
jint JNICALL getStaticIntField(JNIEnv*, jclass, jfieldID) { return jvm->mode; }
jmethodID JNICALL getStaticMethodID(JNIEnv*, jclass, const char* name, const char*) {
    const std::string method(name);
    return method == "log" ? kLogMethod : method == "logThrown" ? kLogThrownMethod : nullptr;
}
jthrowable JNICALL exceptionOccurred(JNIEnv*) { return jvm->pending; }
jboolean JNICALL exceptionCheck(JNIEnv*) { return jvm->pending != nullptr ? JNI_TRUE : JNI_FALSE; }
void JNICALL exceptionClear(JNIEnv*) { jvm->pending = nullptr; }
// Describing also takes the exception away, as the JVM's own ExceptionDescribe does, so a caller
// finds nothing pending afterwards.
void JNICALL exceptionDescribe(JNIEnv*) {
    jvm->described.push_back(jvm->pending);
    jvm->pending = nullptr;
}
jint JNICALL throwIt(JNIEnv*, jthrowable thrown) {
    jvm->pending = thrown;
    return 0;
}
void JNICALL deleteLocalRef(JNIEnv*, jobject) {}
jstring JNICALL newStringUTF(JNIEnv*, const char* text) {
    jvm->strings.emplace_back(text);
    // The size after the append is the new index plus one: the first text gets handle 1, so no
    // string handle is null. callStaticVoidMethodV subtracts the one again to find the text.
    return handle<jstring>(jvm->strings.size());
}
// The C++ wrapper CallStaticVoidMethod packs its variable arguments and calls this entry of the
// table, so the V form is the one to fake. The arguments must be read in the order and with the
// types the library passes them: a level and a string for log, a throwable for logThrown.
void JNICALL callStaticVoidMethodV(JNIEnv*, jclass, jmethodID method, va_list args) {
    JavaCall call{};
    call.monitorHeld = jvm->monitorHeld;
    if (method == kLogMethod) {
        call.method = "log";
        call.level = va_arg(args, jint);
        call.text = jvm->strings.at(reinterpret_cast<std::uintptr_t>(va_arg(args, jstring)) - 1);
    } else {
        call.method = "logThrown";
        call.thrown = va_arg(args, jthrowable);
    }
    jvm->calls.push_back(call);
    // The exception is raised after the call has been recorded, so a logger that throws still
    // leaves its entry in `calls`.
    if (jvm->loggerThrows) jvm->pending = kLoggerFailure;
}
// Returns null without making an exception pending, where a real JVM would raise one. The
// exception a test then finds is the one it set itself.
jclass JNICALL findNoClass(JNIEnv*, const char*) { return nullptr; }
jint JNICALL monitorEnter(JNIEnv*, jobject) {
    jvm->monitorHeld = ++jvm->monitorEntries > 0;
    return JNI_OK;
}
jint JNICALL monitorExit(JNIEnv*, jobject) {
    // Two entries and one exit leave a count of 1, so the monitor still counts as held; the exit
    // that brings the count to 0 is the one that frees it.
    jvm->monitorHeld = --jvm->monitorEntries > 0;
    return JNI_OK;
}

// Gives each test a fresh JNIEnv and FakeJvm. Table entries not assigned in the constructor stay
// null, so if the library starts to call another JNI function, that function needs a fake here or
// the test crashes on a null pointer.
class DiagnosticsRouteTest : public testing::Test {
protected:
    DiagnosticsRouteTest() {
        table_.FindClass = findClass;
        table_.GetStaticFieldID = getStaticFieldID;
        table_.GetStaticIntField = getStaticIntField;
        table_.GetStaticMethodID = getStaticMethodID;
        table_.ExceptionOccurred = exceptionOccurred;
        table_.ExceptionCheck = exceptionCheck;
        table_.ExceptionClear = exceptionClear;
        table_.ExceptionDescribe = exceptionDescribe;
        table_.Throw = throwIt;
        table_.DeleteLocalRef = deleteLocalRef;
        table_.NewStringUTF = newStringUTF;
        table_.CallStaticVoidMethodV = callStaticVoidMethodV;
        table_.MonitorEnter = monitorEnter;
        table_.MonitorExit = monitorExit;
        env_.functions = &table_;
        jvm = &fake_;
    }
    ~DiagnosticsRouteTest() override { jvm = nullptr; }

    JNIEnv* env() { return &env_; }
    JNINativeInterface_& table() { return table_; }
    FakeJvm& fake() { return fake_; }

private:
    JNINativeInterface_ table_{};
    JNIEnv env_{};
    FakeJvm fake_;
};

// The values the tests give to MODE: 0 sends lines to standard error, 1 to the Java logger and 2
// nowhere.
constexpr jint kStandardError = 0;
constexpr jint kLogger = 1;
constexpr jint kOff = 2;

TEST_F(DiagnosticsRouteTest, LoggerTakesEachLineWithoutItsLineEndAtItsLevel) {
    fake().mode = kLogger;
    {
        DiagnosticsRoute route(env());
        // Both line ends are removed, not just one. Plain diag arrives at level 2, while kDebug
        // arrives as 0 and kInfo as 1.
        diag("%s: failed: %s\n\n", "ZORQ", "reason");
        diagAt(DiagLevel::kDebug, "Keep alive message from server for %s\n", "slot");
        diagAt(DiagLevel::kInfo, "%s", "no line end");
    }
    ASSERT_EQ(fake().calls.size(), 3u);
    const std::vector<std::pair<jint, std::string>> expected = {
        {2, "ZORQ: failed: reason"}, {0, "Keep alive message from server for slot"}, {1, "no line end"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(fake().calls[i].method, "log");
        EXPECT_EQ(fake().calls[i].level, expected[i].first) << i;
        EXPECT_EQ(fake().calls[i].text, expected[i].second) << i;
    }
}

TEST_F(DiagnosticsRouteTest, LinesAndExceptionsMadeUnderTheClassMonitorWaitUntilItIsLeft) {
    fake().mode = kLogger;
    DiagnosticsRoute route(env());
    {
        ClassMonitor monitor(env(), kDiagnosticsClass);
        ASSERT_TRUE(monitor.held());
        diag("first\n");
        // Set by hand, as a failed JNI call would leave it. describeThrown has to clear it at once
        // although its report waits, and the report keeps its place between the two lines.
        fake().pending = kThrown;
        describeThrown(env());
        EXPECT_EQ(fake().pending, nullptr) << "cleared at once";
        {
            ClassMonitor again(env(), kDiagnosticsClass);  // entered twice on one thread
            diagAt(DiagLevel::kDebug, "second\n");
        }
        // Leaving the inner guard took the count from 2 to 1. A hand-over at that point would have
        // called Java with the monitor still held.
        EXPECT_TRUE(fake().calls.empty()) << "nothing reaches Java before the outer monitor is left";
    }
    ASSERT_EQ(fake().calls.size(), 3u);
    EXPECT_EQ(fake().calls[0].text, "first");
    EXPECT_EQ(fake().calls[1].method, "logThrown");
    EXPECT_EQ(fake().calls[1].thrown, kThrown);
    EXPECT_EQ(fake().calls[2].text, "second");
    EXPECT_EQ(fake().calls[2].level, 0);
    // The flag was copied during each call, so this shows that the monitor had been exited before
    // the first waiting entry was handed over.
    for (const JavaCall& call : fake().calls) EXPECT_FALSE(call.monitorHeld);
    EXPECT_TRUE(fake().described.empty());
}

TEST_F(DiagnosticsRouteTest, WaitingLinesAreBoundedAndTheDroppedOnesCounted) {
    fake().mode = kLogger;
    DiagnosticsRoute route(env());
    {
        ClassMonitor monitor(env(), kDiagnosticsClass);
        // Of the 40 lines, the first 32 (0 to 31) are kept and the other 8 dropped. With the
        // closing notice, which comes last and at level 2, that makes 33 calls.
        for (int i = 0; i < 40; ++i) diag("line %d\n", i);
    }
    ASSERT_EQ(fake().calls.size(), 33u);
    EXPECT_EQ(fake().calls[0].text, "line 0");
    EXPECT_EQ(fake().calls[31].text, "line 31");
    EXPECT_EQ(fake().calls[32].text,
              "8 diagnostic lines made while the monitor of the LTideWire class was held were dropped");
    EXPECT_EQ(fake().calls[32].level, 2);
}

TEST_F(DiagnosticsRouteTest, UnderTheMonitorTheJvmDescribesAnExceptionOnlyOnceItIsLeft) {
    fake().mode = kStandardError;
    DiagnosticsRoute route(env());
    {
        ClassMonitor monitor(env(), kDiagnosticsClass);
        fake().pending = kThrown;
        describeThrown(env());
        EXPECT_EQ(fake().pending, nullptr) << "cleared at once";
        EXPECT_TRUE(fake().described.empty());
    }
    // In this mode the throwable has to be kept while the monitor is held, then made pending again
    // for the JVM to describe; logThrown is not used.
    EXPECT_EQ(fake().described, std::vector<jthrowable>{kThrown});
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(DiagnosticsRouteTest, AnExceptionPendingBeforeALineIsPendingAfterIt) {
    fake().mode = kLogger;
    DiagnosticsRoute route(env());
    // JNI does not allow a Java method to be called with an exception pending, so the exception
    // must be set aside for the log call and thrown again after it.
    fake().pending = kThrown;
    diag("a line\n");
    ASSERT_EQ(fake().calls.size(), 1u);
    EXPECT_EQ(fake().pending, kThrown);
}

TEST_F(DiagnosticsRouteTest, LineTheLoggerThrowsOnGoesToStandardError) {
    fake().mode = kLogger;
    fake().loggerThrows = true;
    DiagnosticsRoute route(env());
    testing::internal::CaptureStderr();
    diag("%s: could not %s\n", "ZORQ", "send");
    // The fallback prints the line with its own line end, although the logger was offered the text
    // without it.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "ZORQ: could not send\n");
    EXPECT_EQ(fake().pending, nullptr) << "the logger's exception is cleared";
}

TEST_F(DiagnosticsRouteTest, OffWritesNothingAndClearsExceptions) {
    fake().mode = kOff;
    DiagnosticsRoute route(env());
    testing::internal::CaptureStderr();
    diag("failure\n");
    diagAt(DiagLevel::kInfo, "start\n");
    fake().pending = kThrown;
    describeThrown(env());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_TRUE(fake().described.empty());
    // Clearing matters even when nothing is printed: an exception left pending would disturb the
    // caller's next JNI calls.
    EXPECT_EQ(fake().pending, nullptr);
}

// Standard error is the default, and where lines go when no route is open or the Java side cannot
// be asked.
TEST_F(DiagnosticsRouteTest, StandardErrorTakesTheLinesAsTheyAre) {
    struct Case {
        const char* name;
        jint mode;
        bool routeOpen;
        bool classFound;
    };
    const Case cases[] = {
        {"stderr", kStandardError, true, true},
        {"no route", kLogger, false, true},
        {"no Diagnostics class", kLogger, true, false},
    };
    for (const Case& c : cases) {
        fake().mode = c.mode;
        // The three cases share one fixture, so the records are emptied for each; otherwise the
        // checks would count what an earlier case left.
        fake().calls.clear();
        fake().described.clear();
        table().FindClass = c.classFound ? findClass : findNoClass;
        testing::internal::CaptureStderr();
        if (c.routeOpen) {
            DiagnosticsRoute route(env());
            diag("exception  is %s", "java/lang/X");
            diagAt(DiagLevel::kDebug, "Keep alive message from server for %s\n", "slot");
            fake().pending = kThrown;
            describeThrown(env());
        } else {
            diag("exception  is %s", "java/lang/X");
            diagAt(DiagLevel::kDebug, "Keep alive message from server for %s\n", "slot");
            fake().pending = kThrown;
            describeThrown(env());
        }
        // The first line has no line end and the second follows it directly, which shows that
        // standard error gets the text with nothing added or removed.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "exception  is java/lang/XKeep alive message from server for slot\n")
            << c.name;
        EXPECT_TRUE(fake().calls.empty()) << c.name;
        EXPECT_EQ(fake().described, std::vector<jthrowable>{kThrown}) << c.name;
    }
}

TEST_F(DiagnosticsRouteTest, ARouteOpenedDuringAnotherLeavesThatOneInCharge) {
    fake().mode = kLogger;
    DiagnosticsRoute outer(env());
    // Declared after the outer route, so it is left before that route closes, and it is still held
    // when the checks below run. The inner route therefore ends under the monitor, where handing
    // its line over would show in `calls`.
    ClassMonitor monitor(env(), kDiagnosticsClass);
    {
        DiagnosticsRoute inner(env());
        diag("under the monitor\n");
    }
    EXPECT_TRUE(fake().calls.empty()) << "the inner route neither looked up nor handed over";
    EXPECT_EQ(fake().lookupsUnderMonitor, 0);
}

}  // namespace
}  // namespace tidewire
