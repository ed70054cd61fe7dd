/*
 * Each call returns the same error object, built on first use.
 */
#include "client/app/single_instance.h"

namespace vantral::client {

const base::Error& errAlreadyRunning() {
    static const base::Error e = base::Error::New("already running");
    return e;
}

}  // namespace vantral::client
