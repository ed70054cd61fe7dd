#include "base/win/text.h"

#include "base/utf.h"

namespace vantral::base::win {

const Error& errNulInText() {
    static const Error e = Error::New("text contains a NUL character");
    return e;
}

Result<std::wstring> toUtf16(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return fail(errNulInText());
    return widen(text);
}

Result<std::wstring> toUtf16(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) {
        std::string message(what);
        message += " contains a NUL character";
        return fail(Error::Wrap(std::move(message), errNulInText()));
    }
    return widen(text);
}

}  // namespace vantral::base::win
