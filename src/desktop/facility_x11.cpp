// The desktop facility on X11: XRandR for the primary output, MIT-SHM (or
// XGetImage) for capture, XTest for pointer, wheel and keys, and a spare
// keycode remapped for characters the keymap lacks.
//
// The facility owns its X connection: opened on first use (from DISPLAY),
// reopened when the server went away, closed once with the facility. Every
// call on the connection runs under the facility's mutex. X protocol errors
// are recorded by a process-wide handler (installed once) instead of ending
// the process, and a lost connection marks the connection dead through its
// own exit handler instead of exiting.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/utf.h"
#include "desktop/facility.h"
#include "desktop/keys.h"

namespace vantral::desktop {
namespace {

static_assert(XK_Return == 0xff0d && XK_F1 == 0xffbe && XK_F24 == 0xffbe + 23 && XK_Super_R == 0xffec &&
              XK_Scroll_Lock == 0xff14 && XK_Menu == 0xff67 && XK_Delete == 0xffff);

// --- X errors ---------------------------------------------------------------

// The last protocol error seen on this thread. The handler runs on the thread
// that reads the error from the connection, which is the thread inside the
// facility's mutex, so a thread-local record needs no lock.
struct xErrorRecord {
    bool seen = false;
    int code = 0;
    int request = 0;
};
thread_local xErrorRecord tlsXError;

int recordXError(::Display*, XErrorEvent* e) {
    tlsXError.seen = true;
    tlsXError.code = e->error_code;
    tlsXError.request = e->request_code;
    return 0;
}

// Lets Xlib go on to the connection's exit handler instead of ending the process.
int quietIOError(::Display*) { return 0; }

void installErrorHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        XSetErrorHandler(recordXError);
        XSetIOErrorHandler(quietIOError);
    });
}

base::Error takeXError(::Display* dpy, const char* what) {
    if (!tlsXError.seen) return {};
    char text[128] = {};
    XGetErrorText(dpy, tlsXError.code, text, sizeof text);
    base::Error err = base::Errorf("%s: X error %d (%s) in request %d", what, tlsXError.code, text, tlsXError.request);
    tlsXError = {};
    return err;
}

// --- keys -------------------------------------------------------------------

// The keysym of a Unicode character.
KeySym keysymOfRune(char32_t r) {
    if ((r >= 0x20 && r <= 0x7e) || (r >= 0xa0 && r <= 0xff)) return static_cast<KeySym>(r);
    return static_cast<KeySym>(0x01000000 + r);
}

// The keysyms of text: one per character; CR, LF and CR LF become Return,
// tab Tab, backspace BackSpace; other control characters are skipped.
std::vector<KeySym> keysymsOfText(std::string_view text) {
    std::vector<KeySym> out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t width = 0;
        const char32_t r = base::decodeUtf8Rune(text.substr(i), &width);
        i += width;
        if (r == U'\r') {
            if (i < text.size() && text[i] == '\n') ++i;
            out.push_back(XK_Return);
        } else if (r == U'\n') {
            out.push_back(XK_Return);
        } else if (r == U'\t') {
            out.push_back(XK_Tab);
        } else if (r == U'\b') {
            out.push_back(XK_BackSpace);
        } else if (r < 0x20 || r == 0x7f) {
            continue;
        } else {
            out.push_back(keysymOfRune(r));
        }
    }
    return out;
}

// --- pixels -----------------------------------------------------------------

struct channel {
    unsigned long mask = 0;
    int shift = 0;
    unsigned long max = 0;
};

channel channelOf(unsigned long mask) {
    channel c;
    c.mask = mask;
    if (mask == 0) return c;
    while (((mask >> c.shift) & 1u) == 0) ++c.shift;
    c.max = mask >> c.shift;
    return c;
}

std::uint8_t channelValue(const channel& c, unsigned long pixel) {
    if (c.max == 0) return 0;
    const unsigned long v = (pixel & c.mask) >> c.shift;
    return c.max == 255 ? static_cast<std::uint8_t>(v) : static_cast<std::uint8_t>((v * 255 + c.max / 2) / c.max);
}

// One row of 32-bit pixels 0xXXRRGGBB in memory order B G R X to R G B 255,
// four pixels at a time where SSE2 is there.
void bgrxToRGBA(const std::uint8_t* src, int width, std::uint8_t* dst) {
    int x = 0;
#if defined(__SSE2__)
    const __m128i green = _mm_set1_epi32(0x0000ff00), low = _mm_set1_epi32(0xff), alpha = _mm_set1_epi32(-16777216);
    for (; x + 4 <= width; x += 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + static_cast<std::size_t>(x) * 4));
        const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 16), low);
        const __m128i blue = _mm_slli_epi32(_mm_and_si128(v, low), 16);
        const __m128i out = _mm_or_si128(_mm_or_si128(red, _mm_and_si128(v, green)), _mm_or_si128(blue, alpha));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + static_cast<std::size_t>(x) * 4), out);
    }
#endif
    for (; x < width; ++x) {
        const std::uint8_t* p = src + static_cast<std::size_t>(x) * 4;
        std::uint8_t* d = dst + static_cast<std::size_t>(x) * 4;
        d[0] = p[2];
        d[1] = p[1];
        d[2] = p[0];
        d[3] = 255;
    }
}

// Converts a ZPixmap TrueColor image of 16, 24 or 32 bits a pixel to RGBA.
base::Result<imaging::Image> toRGBA(const XImage* img) {
    const int bpp = img->bits_per_pixel;
    if ((bpp != 16 && bpp != 24 && bpp != 32) || img->red_mask == 0 || img->green_mask == 0 ||
        img->blue_mask == 0) {
        return base::fail(base::Errorf("unsupported pixel format (%d bits a pixel)", bpp));
    }
    const channel r = channelOf(img->red_mask), g = channelOf(img->green_mask), b = channelOf(img->blue_mask);
    const int bytes = bpp / 8;
    const bool lsb = img->byte_order == LSBFirst;
    imaging::Image out;
    out.width = img->width;
    out.height = img->height;
    out.pixels.resize(static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4);
    std::uint8_t* dst = out.pixels.data();
    const bool fast = bpp == 32 && lsb && img->red_mask == 0xff0000 && img->green_mask == 0xff00 &&
                      img->blue_mask == 0xff;
    for (int y = 0; y < img->height; ++y) {
        const auto* row = reinterpret_cast<const std::uint8_t*>(img->data) +
                          static_cast<std::size_t>(y) * static_cast<std::size_t>(img->bytes_per_line);
        if (fast) {
            bgrxToRGBA(row, img->width, dst);
            dst += static_cast<std::size_t>(img->width) * 4;
            continue;
        }
        for (int x = 0; x < img->width; ++x, row += bytes, dst += 4) {
            unsigned long pixel = 0;
            for (int k = 0; k < bytes; ++k) {
                const unsigned long byte = row[lsb ? k : bytes - 1 - k];
                pixel |= byte << (8 * k);
            }
            dst[0] = channelValue(r, pixel);
            dst[1] = channelValue(g, pixel);
            dst[2] = channelValue(b, pixel);
            dst[3] = 255;
        }
    }
    return out;
}

// A shared-memory image of one size for XShmGetImage, kept across captures
// (a new segment costs the server a slower first copy into it and us a page
// fault per page when reading it) and released on every way out.
class shmImage {
public:
    shmImage(::Display* dpy, int width, int height) : dpy_(dpy), width_(width), height_(height) { seg_.shmid = -1; }
    shmImage(const shmImage&) = delete;
    shmImage& operator=(const shmImage&) = delete;
    ~shmImage() { release(true); }

    // Frees our side only: for a server that has gone away, with nothing left
    // to detach from.
    void abandon() { release(false); }

    int width() const { return width_; }
    int height() const { return height_; }
    bool attached() const { return attached_; }

    // Creates the image and the segment and has the server attach it.
    base::Error attach() {
        const int screen = DefaultScreen(dpy_);
        img_ = XShmCreateImage(dpy_, DefaultVisual(dpy_, screen), static_cast<unsigned>(DefaultDepth(dpy_, screen)),
                               ZPixmap, nullptr, &seg_, static_cast<unsigned>(width_), static_cast<unsigned>(height_));
        if (img_ == nullptr) return base::Error::New("XShmCreateImage failed");
        const std::size_t size =
            static_cast<std::size_t>(img_->bytes_per_line) * static_cast<std::size_t>(img_->height);
        seg_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (seg_.shmid == -1) return base::Error::New("shmget failed");
        seg_.shmaddr = static_cast<char*>(shmat(seg_.shmid, nullptr, 0));
        if (seg_.shmaddr == reinterpret_cast<char*>(-1)) return base::Error::New("shmat failed");
        img_->data = seg_.shmaddr;
        seg_.readOnly = False;
        tlsXError = {};
        if (!XShmAttach(dpy_, &seg_)) return base::Error::New("XShmAttach failed");
        XSync(dpy_, False);
        if (base::Error err = takeXError(dpy_, "XShmAttach")) return err;
        attached_ = true;
        // The server holds the segment now; it goes away once both sides detach.
        shmctl(seg_.shmid, IPC_RMID, nullptr);
        removed_ = true;
        return {};
    }

    // Reads the rectangle of the root window at (x, y), of the image's size.
    base::Result<const XImage*> read(int x, int y) {
        const int screen = DefaultScreen(dpy_);
        tlsXError = {};
        const Bool ok = XShmGetImage(dpy_, RootWindow(dpy_, screen), img_, x, y, AllPlanes);
        if (base::Error err = takeXError(dpy_, "XShmGetImage")) return base::fail(err);
        if (!ok) return base::fail(base::Error::New("XShmGetImage failed"));
        return img_;
    }

private:
    void release(bool detach) {
        if (attached_ && detach) {
            XShmDetach(dpy_, &seg_);
            XSync(dpy_, False);
            tlsXError = {};
        }
        attached_ = false;
        if (seg_.shmaddr != nullptr && seg_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(seg_.shmaddr);
        seg_.shmaddr = nullptr;
        if (seg_.shmid != -1 && !removed_) shmctl(seg_.shmid, IPC_RMID, nullptr);
        seg_.shmid = -1;
        if (img_ != nullptr) {
            img_->data = nullptr;  // the segment is not Xlib's to free
            XDestroyImage(img_);
            img_ = nullptr;
        }
    }

    ::Display* dpy_;
    int width_, height_;
    XShmSegmentInfo seg_{};
    XImage* img_ = nullptr;
    bool attached_ = false;
    bool removed_ = false;
};

struct xImageDeleter {
    void operator()(XImage* img) const { XDestroyImage(img); }
};

// --- the facility -------------------------------------------------------------

class x11Facility final : public facility {
public:
    x11Facility() { installErrorHandlers(); }
    ~x11Facility() override {
        std::lock_guard lock(mu_);
        closeDisplay();
    }

    base::Result<Rect> displays() override {
        std::lock_guard lock(mu_);
        if (base::Error err = ensureOpen()) return base::fail(unavailable(err));
        Rect bounds = primaryBounds();
        if (base::Error err = checkAlive()) return base::fail(unavailable(err));
        return bounds;
    }

    base::Result<imaging::Image> capture(const Rect& r) override {
        std::lock_guard lock(mu_);
        if (r.width() <= 0 || r.height() <= 0) {
            return base::fail(base::Errorf("invalid capture size %dx%d", r.width(), r.height()));
        }
        if (base::Error err = ensureOpen()) return base::fail(err);
        if (shm_) {
            if (shmImage_ && (shmImage_->width() != r.width() || shmImage_->height() != r.height())) {
                shmImage_.reset();
            }
            base::Error failed;
            if (!shmImage_) {
                shmImage_ = std::make_unique<shmImage>(dpy_, r.width(), r.height());
                failed = shmImage_->attach();
            }
            if (!failed) {
                auto img = shmImage_->read(r.minX, r.minY);
                if (img) return toRGBA(*img);
            }
            // Any failure drops the segment; the next capture makes a new one.
            const bool attached = shmImage_->attached();
            if (dead_) shmImage_->abandon();
            shmImage_.reset();
            if (base::Error err = checkAlive()) return base::fail(err);
            // A segment the server cannot attach (a remote server): MIT-SHM
            // is not used again on this connection.
            if (!attached) shm_ = false;
        }
        tlsXError = {};
        const int screen = DefaultScreen(dpy_);
        std::unique_ptr<XImage, xImageDeleter> img(XGetImage(dpy_, RootWindow(dpy_, screen), r.minX, r.minY,
                                                             static_cast<unsigned>(r.width()),
                                                             static_cast<unsigned>(r.height()), AllPlanes, ZPixmap));
        if (base::Error err = takeXError(dpy_, "XGetImage")) return base::fail(err);
        if (base::Error err = checkAlive()) return base::fail(err);
        if (!img) return base::fail(base::Error::New("XGetImage failed"));
        return toRGBA(img.get());
    }

    void move(int x, int y) override {
        std::lock_guard lock(mu_);
        if (ensureOpen()) return;
        XTestFakeMotionEvent(dpy_, DefaultScreen(dpy_), x, y, CurrentTime);
        sync();
    }

    base::Error click(const std::string& button, bool doubleClick) override {
        unsigned int b = 0;
        if (button == "left") b = 1;
        else if (button == "right") b = 3;
        else if (button == "center") b = 2;
        else return base::Errorf("unknown mouse button %q", button);
        std::lock_guard lock(mu_);
        if (base::Error err = ensureOpen()) return err;
        for (int pair = 0; pair < (doubleClick ? 2 : 1); ++pair) {
            if (pair > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            XTestFakeButtonEvent(dpy_, b, True, CurrentTime);
            XTestFakeButtonEvent(dpy_, b, False, CurrentTime);
            sync();
        }
        return checkAlive();
    }

    base::Error scroll(int dx, int dy) override {
        constexpr int kMaxSteps = 1000;
        std::unique_lock lock(mu_);
        if (base::Error err = ensureOpen()) return err;
        bool refused = false;
        auto taps = [&](unsigned int button, int delta) {
            const long long steps = std::min<long long>(std::llabs(static_cast<long long>(delta)), kMaxSteps);
            for (long long i = 0; i < steps && !refused; ++i) {
                refused = !XTestFakeButtonEvent(dpy_, button, True, CurrentTime) ||
                          !XTestFakeButtonEvent(dpy_, button, False, CurrentTime);
            }
        };
        if (dy != 0) taps(dy > 0 ? 5 : 4, dy);
        if (dx != 0) taps(dx > 0 ? 7 : 6, dx);
        base::Error err = syncChecked("wheel");
        if (!err && refused) err = base::Error::New("XTest refused the wheel event");
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return err;
    }

    base::Error keyTap(const std::string& key, const std::vector<std::string>& modifiers) override {
        KeySym keysym = NoSymbol;
        bool oneCharacter = false;
        if (const keyInfo* info = lookupKey(key)) {
            keysym = info->keysym;
        } else {
            std::size_t width = 0;
            const char32_t r = base::decodeUtf8Rune(key, &width);
            if (key.empty() || width != key.size() || (r == base::kInvalidRune && width == 1)) {
                return base::Errorf("unknown key %q", key);
            }
            keysym = keysymOfRune(r);
            oneCharacter = true;
        }

        std::lock_guard lock(mu_);
        if (base::Error err = ensureOpen()) return err;
        keymap map(dpy_);
        if (base::Error err = checkAlive()) return err;
        auto found = map.find(keysym);
        std::vector<std::string> mods = modifiers;
        if (oneCharacter && found && found->level == 1 &&
            std::find(mods.begin(), mods.end(), "shift") == mods.end()) {
            mods.push_back("shift");
        }
        KeyCode code = 0;
        if (found) {
            code = found->code;
        } else {
            code = map.remap(keysym);
            if (code == 0) return base::Errorf("no keycode is free for key %q", key);
        }
        std::vector<KeyCode> held;
        for (const std::string& m : mods) {
            const keyInfo* info = lookupModifier(m);
            if (info == nullptr) continue;
            const KeyCode mc = XKeysymToKeycode(dpy_, info->keysym);
            if (mc == 0) continue;
            XTestFakeKeyEvent(dpy_, mc, True, CurrentTime);
            held.push_back(mc);
        }
        XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
        sync();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
        for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(dpy_, *it, False, CurrentTime);
        sync();
        map.restore();
        return checkAlive();
    }

    base::Error typeText(const base::Context& ctx, const std::string& text) override {
        const std::vector<KeySym> syms = keysymsOfText(text);
        std::lock_guard lock(mu_);
        if (base::Error err = ensureOpen()) return err;
        neutralKeyboard neutral(dpy_);
        keymap map(dpy_);
        const KeyCode shift = XKeysymToKeycode(dpy_, XK_Shift_L);
        base::Error err;
        for (KeySym ks : syms) {
            if ((err = ctx.err())) break;
            KeyCode code = 0;
            bool shifted = false;
            if (auto found = map.find(ks)) {
                code = found->code;
                shifted = found->level == 1;
            } else {
                code = map.remap(ks);
                if (code == 0) {
                    err = base::Errorf("no keycode is free for keysym 0x%x", static_cast<unsigned>(ks));
                    break;
                }
            }
            bool sent = true;
            if (shifted && shift != 0) sent = XTestFakeKeyEvent(dpy_, shift, True, CurrentTime) && sent;
            sent = XTestFakeKeyEvent(dpy_, code, True, CurrentTime) && sent;
            sent = XTestFakeKeyEvent(dpy_, code, False, CurrentTime) && sent;
            if (shifted && shift != 0) sent = XTestFakeKeyEvent(dpy_, shift, False, CurrentTime) && sent;
            if ((err = syncChecked("key"))) break;
            if (!sent) {
                err = base::Error::New("XTest refused the key event");
                break;
            }
        }
        map.restore();
        return err;
    }

    point location() override {
        std::lock_guard lock(mu_);
        if (ensureOpen()) return {};
        Window root = 0, child = 0;
        int rx = 0, ry = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        const int screen = DefaultScreen(dpy_);
        XQueryPointer(dpy_, RootWindow(dpy_, screen), &root, &child, &rx, &ry, &wx, &wy, &mask);
        if (dead_ || root == 0) return {};
        return point{rx, ry};
    }

private:
    // Text typed must not depend on the keyboard's locked state: with Caps
    // Lock on, "Hello" would arrive as "hELLO", and with a second layout
    // group active, Latin text would arrive in that layout. For the text,
    // Caps (or Shift) Lock is released and the first group locked; both are
    // put back afterwards, once the keys typed have been delivered.
    class neutralKeyboard {
    public:
        explicit neutralKeyboard(::Display* dpy) : dpy_(dpy) {
            XkbStateRec state{};
            if (XkbGetState(dpy_, XkbUseCoreKbd, &state) != Success) return;
            lock_ = (state.locked_mods & LockMask) != 0;
            group_ = state.locked_group;
            if (lock_) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, 0);
            if (group_ != XkbGroup1Index) XkbLockGroup(dpy_, XkbUseCoreKbd, XkbGroup1Index);
            if (lock_ || group_ != XkbGroup1Index) XSync(dpy_, False);
        }
        ~neutralKeyboard() {
            if (!lock_ && group_ == XkbGroup1Index) return;
            XSync(dpy_, False);
            if (lock_) XkbLockModifiers(dpy_, XkbUseCoreKbd, LockMask, LockMask);
            if (group_ != XkbGroup1Index) XkbLockGroup(dpy_, XkbUseCoreKbd, static_cast<unsigned>(group_));
            XSync(dpy_, False);
        }
        neutralKeyboard(const neutralKeyboard&) = delete;
        neutralKeyboard& operator=(const neutralKeyboard&) = delete;

    private:
        ::Display* dpy_;
        bool lock_ = false;
        int group_ = XkbGroup1Index;
    };

    // The core keyboard mapping, and the spare keycodes remapped for
    // characters it lacks until restore() puts them back.
    class keymap {
    public:
        explicit keymap(::Display* dpy) : dpy_(dpy) {
            XDisplayKeycodes(dpy_, &min_, &max_);
            syms_ = XGetKeyboardMapping(dpy_, static_cast<KeyCode>(min_), max_ - min_ + 1, &per_);
        }
        keymap(const keymap&) = delete;
        keymap& operator=(const keymap&) = delete;
        ~keymap() {
            restore();
            if (syms_ != nullptr) XFree(syms_);
        }

        struct hit {
            KeyCode code;
            int level;  // 0 plain, 1 with Shift
        };
        std::optional<hit> find(KeySym ks) const {
            if (syms_ == nullptr || ks == NoSymbol) return std::nullopt;
            for (int level = 0; level < std::min(per_, 2); ++level) {
                for (int kc = min_; kc <= max_; ++kc) {
                    if (at(kc, level) == ks) return hit{static_cast<KeyCode>(kc), level};
                }
            }
            if (auto it = remapped_.find(ks); it != remapped_.end()) return hit{it->second, 0};
            return std::nullopt;
        }

        // Maps a spare (unmapped) keycode to `ks` on both levels; 0 when none
        // is left even after putting the earlier ones back.
        KeyCode remap(KeySym ks) {
            if (auto it = remapped_.find(ks); it != remapped_.end()) return it->second;
            if (syms_ == nullptr || per_ < 1) return 0;
            KeyCode code = spare();
            if (code == 0 && !remapped_.empty()) {
                restore();
                code = spare();
            }
            if (code == 0) return 0;
            std::vector<KeySym> row(static_cast<std::size_t>(per_), NoSymbol);
            row[0] = ks;
            if (per_ > 1) row[1] = ks;
            XChangeKeyboardMapping(dpy_, code, per_, row.data(), 1);
            XSync(dpy_, False);
            remapped_.emplace(ks, code);
            used_.push_back(code);
            return code;
        }

        // Puts every remapped keycode back to its empty row. The key events
        // sent so far are delivered first, and clients get a moment to read
        // them with the mapping that produced them.
        void restore() {
            if (used_.empty()) return;
            XSync(dpy_, False);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::vector<KeySym> row(static_cast<std::size_t>(per_), NoSymbol);
            for (KeyCode code : used_) XChangeKeyboardMapping(dpy_, code, per_, row.data(), 1);
            XSync(dpy_, False);
            used_.clear();
            remapped_.clear();
        }

    private:
        KeySym at(int kc, int level) const {
            return syms_[static_cast<std::size_t>(kc - min_) * static_cast<std::size_t>(per_) +
                         static_cast<std::size_t>(level)];
        }
        KeyCode spare() const {
            for (int kc = max_; kc >= min_; --kc) {
                if (std::find(used_.begin(), used_.end(), static_cast<KeyCode>(kc)) != used_.end()) continue;
                bool empty = true;
                for (int level = 0; level < per_ && empty; ++level) empty = at(kc, level) == NoSymbol;
                if (empty) return static_cast<KeyCode>(kc);
            }
            return 0;
        }

        ::Display* dpy_;
        int min_ = 0, max_ = 0, per_ = 0;
        KeySym* syms_ = nullptr;
        std::map<KeySym, KeyCode> remapped_;
        std::vector<KeyCode> used_;
    };

    static base::Error unavailable(const base::Error& err) {
        return base::Errorf("desktop: X display is unavailable: %w", err);
    }

    static void onConnectionLost(::Display*, void* self) {
        static_cast<x11Facility*>(self)->dead_ = true;
    }

    // True when the server has closed the connection (hang-up, or end of
    // stream waiting to be read).
    bool hungUp() const {
        pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
        if (poll(&p, 1, 0) <= 0) return false;
        if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) return true;
        if ((p.revents & POLLIN) != 0) {
            char byte = 0;
            return recv(p.fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
        }
        return false;
    }

    // Opens the connection when there is none or the old one is dead.
    base::Error ensureOpen() {
        if (dpy_ != nullptr && (dead_ || hungUp())) closeDisplay();
        if (dpy_ != nullptr) return {};
        const char* name = std::getenv("DISPLAY");
        if (name == nullptr || *name == '\0') return base::Error::New("DISPLAY is not set");
        ::Display* dpy = XOpenDisplay(nullptr);
        if (dpy == nullptr) return base::Errorf("cannot open display %q", name);
        dpy_ = dpy;
        dead_ = false;
        XSetIOErrorExitHandler(dpy_, &x11Facility::onConnectionLost, this);
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(dpy_, &event, &error, &major, &minor)) {
            closeDisplay();
            return base::Errorf("display %q lacks the XTEST extension", name);
        }
        shm_ = XShmQueryExtension(dpy_) == True;
        randr_ = XRRQueryExtension(dpy_, &event, &error) && XRRQueryVersion(dpy_, &major, &minor) &&
                 (major > 1 || (major == 1 && minor >= 3));
        return {};
    }

    void closeDisplay() {
        if (dpy_ == nullptr) return;
        if (shmImage_) {
            if (dead_ || hungUp()) shmImage_->abandon();
            shmImage_.reset();
        }
        XCloseDisplay(dpy_);
        dpy_ = nullptr;
        dead_ = false;
    }

    // Delivers what was sent; protocol errors met on the way are dropped
    // (the cursor readback judges pointer input), and so are the events the
    // server sends every client (MappingNotify), which nothing here reads.
    void sync() {
        XSync(dpy_, True);
        tlsXError = {};
    }

    // sync(), then the first protocol error met on the way or a lost
    // connection as an error.
    base::Error syncChecked(const char* what) {
        XSync(dpy_, True);
        if (base::Error err = takeXError(dpy_, what)) return err;
        return checkAlive();
    }

    base::Error checkAlive() const {
        if (dead_) return base::Error::New("the connection to the X server was lost");
        return {};
    }

    // The primary output's area, else the root window's size.
    Rect primaryBounds() {
        const int screen = DefaultScreen(dpy_);
        const Window root = RootWindow(dpy_, screen);
        const Rect whole{0, 0, DisplayWidth(dpy_, screen), DisplayHeight(dpy_, screen)};
        if (!randr_) return whole;
        tlsXError = {};
        const RROutput primary = XRRGetOutputPrimary(dpy_, root);
        if (primary == None) return whole;
        XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root);
        if (res == nullptr) return whole;
        Rect bounds = whole;
        if (XRROutputInfo* out = XRRGetOutputInfo(dpy_, res, primary)) {
            if (out->crtc != None) {
                if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(dpy_, res, out->crtc)) {
                    if (crtc->width > 0 && crtc->height > 0) {
                        bounds = Rect{crtc->x, crtc->y, crtc->x + static_cast<int>(crtc->width),
                                      crtc->y + static_cast<int>(crtc->height)};
                    }
                    XRRFreeCrtcInfo(crtc);
                }
            }
            XRRFreeOutputInfo(out);
        }
        XRRFreeScreenResources(res);
        if (takeXError(dpy_, "XRandR")) return whole;
        return bounds;
    }

    std::mutex mu_;
    ::Display* dpy_ = nullptr;
    std::atomic<bool> dead_{false};
    bool shm_ = false;
    std::unique_ptr<shmImage> shmImage_;  // the last capture's, while its size stays
    bool randr_ = false;
};

}  // namespace

std::unique_ptr<facility> newPlatformFacility() { return std::make_unique<x11Facility>(); }

}  // namespace vantral::desktop
