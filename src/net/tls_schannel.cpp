// The TLS engine for Windows builds.
#include "net/tls.h"

namespace vantral::net {

base::Result<std::unique_ptr<TlsEngine>> TlsEngine::newClient(const TlsConfig&) {
    return base::fail(base::Error::New("tls: SChannel support is not built yet"));
}

}  // namespace vantral::net
