// Test helper: holds the client's single-instance lock until standard input
// ends, so that black-box tests can start a client while "another instance"
// runs. Prints "held" once the lock is taken.
#include <cstdio>
#include <string>

#include "base/stdio.h"
#include "client/app/single_instance.h"

int main() {
    using namespace vantral;
    auto lock = client::acquireSingleInstance(client::kSingleInstanceName);
    if (!lock) {
        (void)base::writeStd(base::StdStream::err, "hold_instance: " + lock.error().message() + "\n");
        return 1;
    }
    (void)base::writeStd(base::StdStream::out, "held\n");
    base::StdinReader in;
    for (;;) {
        auto chunk = in.read();
        if (!chunk || chunk->empty()) break;
    }
    (*lock)->Release();
    return 0;
}
