// Seh_TryCall and Seh_CallUnwinding in both builds: on x64 clang's __try, on x86 the frames
// linked by hand into fs:[0].
#include <windows.h>

#include <gtest/gtest.h>

#include "lib/base/seh.h"

namespace {

constexpr DWORD kRaised = 0xE0001234;

// What one guarded call saw: how far its body got, and what its filter was shown.
struct Trace {
    bool bodyEnded = false;
    DWORD filteredCode = 0;
    LONG verdict = EXCEPTION_EXECUTE_HANDLER;
};

void *threadHandlerList() { return reinterpret_cast<NT_TIB *>(NtCurrentTeb())->ExceptionList; }

LONG answer(EXCEPTION_POINTERS *pointers, void *context) {
    Trace *trace = static_cast<Trace *>(context);
    trace->filteredCode = pointers->ExceptionRecord->ExceptionCode;
    return trace->verdict;
}

void returnsAtOnce(void *context) { static_cast<Trace *>(context)->bodyEnded = true; }

void raises(void *context) {
    RaiseException(kRaised, 0, 0, nullptr);
    static_cast<Trace *>(context)->bodyEnded = true;
}

void faults(void *context) {
    // NOLINTNEXTLINE(clang-analyzer-core.NullDereference): the fault under test
    *static_cast<volatile int *>(nullptr) = 1;
    static_cast<Trace *>(context)->bodyEnded = true;
}

struct Case {
    const char *name;
    SehBody body;
    LONG verdict;
    bool returned;   // what Seh_TryCall answers
    bool bodyEnded;  // the body ran past the exception
    DWORD filtered;  // the code the filter saw; 0 for none
};

TEST(SehTryCall, AnswersAsTheFilterDecidesAndLeavesTheHandlerListAsItWas) {
    const Case cases[] = {
        {"no exception", returnsAtOnce, EXCEPTION_EXECUTE_HANDLER, true, true, 0},
        {"raised and taken", raises, EXCEPTION_EXECUTE_HANDLER, false, false, kRaised},
        {"raised and continued", raises, EXCEPTION_CONTINUE_EXECUTION, true, true, kRaised},
        {"access violation taken", faults, EXCEPTION_EXECUTE_HANDLER, false, false,
         static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION)},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        void *before = threadHandlerList();
        Trace trace;
        trace.verdict = testCase.verdict;
        EXPECT_EQ(Seh_TryCall(testCase.body, &trace, answer, &trace), testCase.returned);
        EXPECT_EQ(trace.bodyEnded, testCase.bodyEnded);
        EXPECT_EQ(trace.filteredCode, testCase.filtered);
        EXPECT_EQ(threadHandlerList(), before);
    }
}

// An inner call whose filter passes the exception on: the outer one takes it, the inner call never
// returns, and both frames are off the list afterwards.
TEST(SehTryCall, ExceptionPassedOnByAnInnerFilterReachesTheOuterOne) {
    struct Nested {
        Trace inner;
        bool innerReturned = false;
    } nested;
    nested.inner.verdict = EXCEPTION_CONTINUE_SEARCH;
    auto outerBody = [](void *context) {
        Nested *nested = static_cast<Nested *>(context);
        Seh_TryCall(raises, &nested->inner, answer, &nested->inner);
        nested->innerReturned = true;
    };
    void *before = threadHandlerList();
    Trace outer;
    EXPECT_FALSE(Seh_TryCall(outerBody, &nested, answer, &outer));
    EXPECT_EQ(nested.inner.filteredCode, kRaised);
    EXPECT_EQ(outer.filteredCode, kRaised);
    EXPECT_FALSE(nested.innerReturned);
    EXPECT_FALSE(nested.inner.bodyEnded);
    EXPECT_EQ(threadHandlerList(), before);
}

// Counts the unwinds that pass one Seh_CallUnwinding, and when, against another.
struct Unwinds {
    int count = 0;
    int order = 0;  // the value of *clock when it ran
    int *clock = nullptr;
};

void countUnwind(void *context) {
    Unwinds *unwinds = static_cast<Unwinds *>(context);
    ++unwinds->count;
    unwinds->order = ++*unwinds->clock;
}

// What the locked region of a log call needs: its clean-up on the way out of an exception that
// the application takes further out, never on a return, and the exception left to the application.
TEST(SehCallUnwinding, RunsOnlyWhenAnExceptionTakenFurtherOutLeavesTheBody) {
    struct Case {
        const char *name;
        SehBody body;
        bool taken;  // the outer filter saw the exception and took it
        int unwinds;
    };
    const Case cases[] = {
        {"a return", returnsAtOnce, false, 0},
        {"a raised exception", raises, true, 1},
        {"an access violation", faults, true, 1},
    };
    for (const Case &testCase : cases) {
        SCOPED_TRACE(testCase.name);
        int clock = 0;
        struct Run {
            SehBody body;
            Trace trace;
            Unwinds unwinds;
        } run{testCase.body, {}, {0, 0, &clock}};
        auto guarded = [](void *context) {
            Run *run = static_cast<Run *>(context);
            Seh_CallUnwinding(run->body, &run->trace, countUnwind, &run->unwinds);
        };
        void *before = threadHandlerList();
        Trace outer;
        EXPECT_EQ(Seh_TryCall(guarded, &run, answer, &outer), !testCase.taken);
        EXPECT_EQ(outer.filteredCode != 0, testCase.taken);
        EXPECT_EQ(run.unwinds.count, testCase.unwinds);
        EXPECT_EQ(threadHandlerList(), before);
    }
}

struct Nested {
    Unwinds inner;
    Unwinds outer;
    Trace trace;
};

void raiseUnderACleanUp(void *context) {
    Nested *nested = static_cast<Nested *>(context);
    Seh_CallUnwinding(raises, &nested->trace, countUnwind, &nested->inner);
}

// Two clean-ups, one inside the other: the inner one runs first, each once.
TEST(SehCallUnwinding, NestedCleanUpsRunInnerFirst) {
    int clock = 0;
    Nested nested{{0, 0, &clock}, {0, 0, &clock}, {}};
    auto outerBody = [](void *context) {
        Nested *nested = static_cast<Nested *>(context);
        Seh_CallUnwinding(raiseUnderACleanUp, nested, countUnwind, &nested->outer);
    };
    void *before = threadHandlerList();
    Trace taker;
    EXPECT_FALSE(Seh_TryCall(outerBody, &nested, answer, &taker));
    EXPECT_EQ(nested.inner.count, 1);
    EXPECT_EQ(nested.outer.count, 1);
    EXPECT_LT(nested.inner.order, nested.outer.order);
    EXPECT_EQ(threadHandlerList(), before);
}

}  // namespace
