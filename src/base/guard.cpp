/*
 * Runs a body behind a catch-all that logs any escaping exception with its text and a stack trace.
 * Then the optional after-fault callable runs behind the same catch-all.
 */
#include "base/guard.h"

#include "base/log.h"

namespace vantral::base {

std::string currentExceptionText() {
    try {
        // Rethrowing the exception in flight is how its type is recovered.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
}

bool guardPanic(std::string_view name, const std::function<void()>& body, const std::function<void()>& afterFault) {
    try {
        body();
        return true;
    } catch (...) {
        const std::string what = currentExceptionText();
        logPrintf("内部错误已恢复（%s）：%v\n%s", name, what, stackTrace());
    }
    if (afterFault) {
        try {
            afterFault();
        } catch (...) {
            logPrintf("内部错误已恢复（%s）：%v\n%s", name, currentExceptionText(), stackTrace());
        }
    }
    return false;
}

}  // namespace vantral::base
