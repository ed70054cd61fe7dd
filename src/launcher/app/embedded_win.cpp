/*
 * Finds RCDATA resources in the launcher's own module and exposes them as views. It then gathers
 * the two client builds and the certificate bundle into one embeddedCore, stopping at the first
 * resource that fails.
 */
#include <windows.h>

#include "base/format.h"
#include "base/win/error.h"
#include "launcher/app/embedded.h"
#include "launcher/app/resource_ids.h"

namespace vantral::launcher::app {

base::Result<std::string_view> embeddedResource(int id) {
    HRSRC info = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    if (info == nullptr) return base::fail(base::Errorf("resource %d: %w", id, base::win::lastError()));
    const DWORD size = SizeofResource(nullptr, info);
    HGLOBAL loaded = LoadResource(nullptr, info);
    if (loaded == nullptr) return base::fail(base::Errorf("resource %d: %w", id, base::win::lastError()));
    const void* data = LockResource(loaded);
    // A zero-size resource is reported as empty instead of being returned, so no caller ever sees
    // a zero-length view.
    if (data == nullptr || size == 0) return base::fail(base::Errorf("resource %d: empty", id));
    return std::string_view(static_cast<const char*>(data), size);
}

base::Result<core::embeddedCore> loadEmbeddedCore() {
    core::embeddedCore e;
    for (const auto& [id, view] : {std::pair{VANTRAL_RC_CORE_AMD64, &e.coreAmd64},
                                   std::pair{VANTRAL_RC_CORE_386, &e.core386},
                                   std::pair{VANTRAL_RC_CA_BUNDLE, &e.caBundle}}) {
        base::Result<std::string_view> r = embeddedResource(id);
        // The loop fills the fields through pointers; on failure the partly filled value is
        // dropped.
        if (!r) return base::fail(r.error());
        *view = *r;
    }
    return e;
}

}  // namespace vantral::launcher::app
