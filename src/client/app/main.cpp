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
int main(int argc, char** argv) {
    return vantral::client::clientMain(std::vector<std::string>(argv, argv + argc));
}
#endif
