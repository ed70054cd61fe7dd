// The meaning of the system's answers about the launcher's named mutexes,
// kept apart from the calls so that every platform's tests check it.
#include "launcher/app/single_instance.h"

namespace vantral::launcher::app {
namespace {

constexpr std::uint32_t kErrorAccessDenied = 5;    // ERROR_ACCESS_DENIED
constexpr std::uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS

}  // namespace

mutexAnswer openAnswer(bool gotHandle, std::uint32_t error) {
    if (gotHandle || error == kErrorAccessDenied) return mutexAnswer::exists;
    return mutexAnswer::absent;
}

mutexAnswer createAnswer(bool gotHandle, std::uint32_t error) {
    if (gotHandle) return error == kErrorAlreadyExists ? mutexAnswer::exists : mutexAnswer::created;
    return error == kErrorAccessDenied ? mutexAnswer::exists : mutexAnswer::failed;
}

}  // namespace vantral::launcher::app
