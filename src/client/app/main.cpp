// Program entry: the command line as UTF-8 words, program name first.
#include <string>
#include <vector>

#include "client/app/entry.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>

#include "base/utf.h"

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; argv && i < argc; ++i) args.push_back(vantral::base::narrow(argv[i]));
    if (argv) LocalFree(argv);
    return vantral::client::clientMain(args);
}
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

// A process started with descriptor 0, 1 or 2 closed would hand that number
// to the first file or socket it opens, and the console's texts would go
// there: each closed one is pointed at /dev/null first.
static void fillStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

int main(int argc, char** argv) {
    fillStandardDescriptors();
    return vantral::client::clientMain(std::vector<std::string>(argv, argv + argc));
}
#endif
