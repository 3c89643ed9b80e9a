// A call that a structured exception may leave, as __try/__except and __try/__finally guard it,
// for both architectures. Header only; Windows only.
//
// clang lowers __try on a MinGW target for x64 only (x64 exceptions unwind through tables). On x86
// the handler is a frame on the stack, linked into the thread's list at fs:[0]; this header links
// one by hand around the call and leaves it through __builtin_longjmp when the filter takes the
// exception, after RtlUnwind has told any frames above it that they are being left.
#pragma once

#include <windows.h>

// An __except filter: sees the exception and answers EXCEPTION_EXECUTE_HANDLER,
// EXCEPTION_CONTINUE_SEARCH or EXCEPTION_CONTINUE_EXECUTION.
using SehFilter = LONG (*)(EXCEPTION_POINTERS *pointers, void *filterContext);
using SehBody = void (*)(void *bodyContext);

#if defined(__x86_64__)

// True when body returned; false when an exception left it and the filter took it.
inline bool Seh_TryCall(SehBody body, void *bodyContext, SehFilter filter, void *filterContext) {
    __try {
        body(bodyContext);
    } __except (filter(GetExceptionInformation(), filterContext)) {
        return false;
    }
    return true;
}

// Calls body; when an exception leaves it, onUnwind runs as the stack unwinds past this call
// (after a handler further out took the exception) and the exception goes on. Not on a return.
inline void Seh_CallUnwinding(SehBody body, void *bodyContext, SehBody onUnwind,
                              void *unwindContext) {
    bool returned = false;
    __try {
        body(bodyContext);
        returned = true;
    } __finally {
        if (!returned) {
            onUnwind(unwindContext);
        }
    }
}

#elif defined(__i386__)

namespace seh_detail {

// The registration record comes first: the handler gets its address as the establisher frame.
struct Frame {
    EXCEPTION_REGISTRATION_RECORD registration;
    SehFilter filter;
    void *filterContext;
    void *resume[5];  // __builtin_setjmp's buffer: frame pointer, resume address, stack pointer
};

inline NT_TIB *threadInformation(void) { return reinterpret_cast<NT_TIB *>(NtCurrentTeb()); }

inline EXCEPTION_DISPOSITION NTAPI handler(EXCEPTION_RECORD *record, void *establisher,
                                           CONTEXT *context, void *) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        return ExceptionContinueSearch;
    }
    Frame *frame = static_cast<Frame *>(establisher);
    EXCEPTION_POINTERS pointers = {record, context};
    LONG verdict = frame->filter(&pointers, frame->filterContext);
    if (verdict == EXCEPTION_CONTINUE_EXECUTION) {
        return ExceptionContinueExecution;
    }
    if (verdict != EXCEPTION_EXECUTE_HANDLER) {
        return ExceptionContinueSearch;
    }
    // Calls the frames linked after ours with the unwind flag and leaves ours first in the list.
    RtlUnwind(establisher, nullptr, record, nullptr);
    __builtin_longjmp(frame->resume, 1);
}

// A frame that takes no exception and only hears the unwind that passes it.
struct UnwindFrame {
    EXCEPTION_REGISTRATION_RECORD registration;
    SehBody onUnwind;
    void *unwindContext;
};

inline EXCEPTION_DISPOSITION NTAPI unwindHandler(EXCEPTION_RECORD *record, void *establisher,
                                                 CONTEXT *, void *) {
    if (record->ExceptionFlags & (EXCEPTION_UNWINDING | EXCEPTION_EXIT_UNWIND)) {
        UnwindFrame *frame = static_cast<UnwindFrame *>(establisher);
        frame->onUnwind(frame->unwindContext);
    }
    return ExceptionContinueSearch;
}

}  // namespace seh_detail

// True when body returned; false when an exception left it and the filter took it. Out of line:
// each frame must lie deeper on the stack than the frames linked before it (RtlUnwind refuses a
// target frame that lies below one it unwinds, STATUS_INVALID_UNWIND_TARGET); two calls inlined
// into one function would share its stack frame in either order.
__attribute__((noinline)) inline bool Seh_TryCall(SehBody body, void *bodyContext, SehFilter filter,
                                                  void *filterContext) {
    seh_detail::Frame frame = {};
    frame.filter = filter;
    frame.filterContext = filterContext;
    frame.registration.Next = seh_detail::threadInformation()->ExceptionList;
    frame.registration.Handler = seh_detail::handler;
    if (__builtin_setjmp(frame.resume) != 0) {
        seh_detail::threadInformation()->ExceptionList = frame.registration.Next;
        return false;
    }
    seh_detail::threadInformation()->ExceptionList = &frame.registration;
    body(bodyContext);
    seh_detail::threadInformation()->ExceptionList = frame.registration.Next;
    return true;
}

// Calls body; when an exception leaves it, onUnwind runs as the stack unwinds past this call
// (after a handler further out took the exception) and the exception goes on. Not on a return.
// RtlUnwind takes the frame off the thread's list itself. Out of line, as Seh_TryCall.
__attribute__((noinline)) inline void Seh_CallUnwinding(SehBody body, void *bodyContext,
                                                        SehBody onUnwind, void *unwindContext) {
    seh_detail::UnwindFrame frame = {};
    frame.onUnwind = onUnwind;
    frame.unwindContext = unwindContext;
    frame.registration.Next = seh_detail::threadInformation()->ExceptionList;
    frame.registration.Handler = seh_detail::unwindHandler;
    seh_detail::threadInformation()->ExceptionList = &frame.registration;
    body(bodyContext);
    seh_detail::threadInformation()->ExceptionList = frame.registration.Next;
}

#else
#error "Seh_TryCall knows x86 and x64 only"
#endif
