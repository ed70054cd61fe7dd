/*
 * Implements Error as a shared pointer to an immutable Node, a null pointer meaning no error. Each
 * constructor makes one node carrying a message and, optionally, a cause, a tag with a value, or a
 * system domain and code; causes link nodes into a chain. The queries walk that chain from the
 * outermost node: is() by node identity, findTag by tag address, findSys and the exist tests by
 * system domain and code.
 */
#include "base/error.h"

#ifdef _WIN32
#include <winerror.h>
#else
#include <cerrno>
#endif

namespace vantral::base {

struct Error::Node {
    std::string message;
    Error cause;
    const ErrorTag* tag = nullptr;
    std::int64_t value = 0;
    SysDomain domain = SysDomain::none;
    std::int64_t code = 0;
};

Error Error::New(std::string message) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    return Error(std::move(n));
}

Error Error::Wrap(std::string message, Error cause) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->cause = std::move(cause);
    return Error(std::move(n));
}

Error Error::Sys(SysDomain domain, std::int64_t code, std::string message) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->domain = domain;
    n->code = code;
    return Error(std::move(n));
}

Error Error::Tagged(const ErrorTag& tag, Error cause, std::int64_t value) {
    auto n = std::make_shared<Node>();
    // A tagged node repeats its cause's message, so tagging does not change the text shown.
    n->message = cause.message();
    n->cause = std::move(cause);
    n->tag = &tag;
    n->value = value;
    return Error(std::move(n));
}

Error Error::TaggedNew(const ErrorTag& tag, std::string message, std::int64_t value) {
    auto n = std::make_shared<Node>();
    n->message = std::move(message);
    n->tag = &tag;
    n->value = value;
    return Error(std::move(n));
}

const std::string& Error::message() const noexcept {
    // Gives a reference even for the empty error, which has no node to point into.
    static const std::string empty;
    return node_ ? node_->message : empty;
}

Error Error::cause() const { return node_ ? node_->cause : Error(); }

bool Error::is(const Error& target) const noexcept {
    // An empty target matches only an empty error. Otherwise only the very same node matches, not
    // an equal message, so targets must be shared Error objects rather than freshly made ones.
    if (!target.node_) return !node_;
    for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
        if (n == target.node_.get()) return true;
    }
    return false;
}

Error Error::findTag(const ErrorTag& tag) const {
    for (Error e = *this; e; e = e.node_->cause) {
        // Tags match by address, so each tag must be a single object, never a copy.
        if (e.node_->tag == &tag) return e;
    }
    return Error();
}

Error Error::findSys() const {
    for (Error e = *this; e; e = e.node_->cause) {
        if (e.node_->domain != SysDomain::none) return e;
    }
    return Error();
}

const ErrorTag* Error::tag() const noexcept { return node_ ? node_->tag : nullptr; }
std::int64_t Error::value() const noexcept { return node_ ? node_->value : 0; }
SysDomain Error::sysDomain() const noexcept { return node_ ? node_->domain : SysDomain::none; }
std::int64_t Error::sysCode() const noexcept { return node_ ? node_->code : 0; }

bool isNotExist(const Error& err) noexcept {
    // A system error anywhere in the chain counts, not just the outermost one; only the codes of
    // the build's own platform domain are checked.
    for (Error e = err; e; e = e.cause()) {
        switch (e.sysDomain()) {
#ifdef _WIN32
        case SysDomain::win32:
            if (e.sysCode() == ERROR_FILE_NOT_FOUND || e.sysCode() == ERROR_PATH_NOT_FOUND ||
                e.sysCode() == ERROR_BAD_NETPATH)
                return true;
            break;
#else
        case SysDomain::posix:
            if (e.sysCode() == ENOENT) return true;
            break;
#endif
        default:
            break;
        }
    }
    return false;
}

bool isExist(const Error& err) noexcept {
    for (Error e = err; e; e = e.cause()) {
        switch (e.sysDomain()) {
#ifdef _WIN32
        case SysDomain::win32:
            if (e.sysCode() == ERROR_FILE_EXISTS || e.sysCode() == ERROR_ALREADY_EXISTS ||
                e.sysCode() == ERROR_DIR_NOT_EMPTY)
                return true;
            break;
#else
        case SysDomain::posix:
            // A non-empty directory counts as already existing.
            if (e.sysCode() == EEXIST || e.sysCode() == ENOTEMPTY) return true;
            break;
#endif
        default:
            break;
        }
    }
    return false;
}

}  // namespace vantral::base
