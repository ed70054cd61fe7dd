// The fault guard at the top of every background thread: an exception that
// escapes the thread's work is caught, logged as
// "内部错误已恢复（<name>）：<description>\n<stack trace>", and the optional
// after-fault operation runs; the thread then ends normally.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace vantral::base {

// A stack trace of the calling thread, one frame per line.
std::string stackTrace();

// The text of the exception being handled (inside a catch block).
std::string currentExceptionText();

// Runs `body`; on an escaping exception logs it and runs `afterFault`.
// Returns true when the body finished without a fault.
bool guardPanic(std::string_view name, const std::function<void()>& body,
                const std::function<void()>& afterFault = nullptr);

}  // namespace vantral::base
