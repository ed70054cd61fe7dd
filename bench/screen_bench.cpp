// The screenshot path on the real desktop, stage by stage and whole: capture
// of the full primary screen, JPEG at quality 82, SHA-256, the 16384-byte
// screen chunks (EncodeMuxFrame); the whole capture request through the UI
// request manager (Start to the final message, with a sender that discards);
// the 2560x1440 -> 1920x1080 scaling; the resident memory around 100 capture
// requests. A plain program printing a table (no benchmark library, so that
// the Windows build has it too). Target screen_bench, defined in
// tests/unit/desktop/CMakeLists.txt:
//   DISPLAY=:N build/<linux build with VANTRAL_BENCH=ON>/tests/unit/desktop/screen_bench [runs]
//   /usr/lib/wine/wine64 build/<windows-x64 build>/tests/unit/desktop/screen_bench.exe [runs]
// Meant for a 1920x1080 screen (Xvfb :N -screen 0 1920x1080x24; Wine takes
// the size of the X display it runs on). Before measuring, the program covers
// the screen with a desktop-like picture of its own (a black screen would
// make JPEG look far faster than it is).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/sha256.h"
#include "client/session/ports.h"
#include "client/ui/ui_manager.h"
#include "desktop/backend.h"
#include "imaging/jpeg.h"
#include "imaging/scale.h"
#include "protocol/message.h"
#include "protocol/message_types.h"
#include "protocol/mux.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <fstream>
#endif

namespace vantral {
namespace {

using clock_type = std::chrono::steady_clock;

double msSince(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// A desktop: gradient wallpaper, a task bar, windows of "text" (dark strokes
// on white) and one photo-like window with noise. RGBA.
imaging::Image screenLike(int w, int h) {
    imaging::Image img{w, h, std::vector<std::uint8_t>(std::size_t(w) * std::size_t(h) * 4)};
    auto put = [&](int x, int y, int r, int g, int b) {
        std::uint8_t* p = &img.pixels[(std::size_t(y) * std::size_t(w) + std::size_t(x)) * 4];
        p[0] = std::uint8_t(r);
        p[1] = std::uint8_t(g);
        p[2] = std::uint8_t(b);
        p[3] = 255;
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) put(x, y, 20 + y * 60 / h, 60 + x * 80 / w, 120 + y * 100 / h);
    for (int y = h - h / 27; y < h; ++y)
        for (int x = 0; x < w; ++x) put(x, y, 32, 32, 40);
    std::uint32_t rng = 1;
    auto next = [&] { return rng = rng * 1103515245u + 12345u, (rng >> 16) & 0x7fff; };
    struct win {
        int x, y, w, h;
        bool photo;
    } wins[] = {{w / 24, h / 18, w / 2, h * 2 / 3, false},
                {w * 3 / 8, h / 5, w / 2, h / 2, false},
                {w * 5 / 8, h / 13, w * 5 / 16, h * 2 / 5, true}};
    for (const win& wn : wins) {
        for (int y = wn.y; y < wn.y + wn.h; ++y)
            for (int x = wn.x; x < wn.x + wn.w; ++x) {
                if (y < wn.y + 30) {
                    put(x, y, 45, 90, 170);
                } else if (wn.photo) {
                    const int n = int(next() % 24);
                    put(x, y, 90 + (x - wn.x) * 120 / wn.w + n, 110 + (y - wn.y) * 90 / wn.h + n, 70 + n);
                } else {
                    put(x, y, 250, 250, 250);
                }
            }
        if (wn.photo) continue;
        for (int ty = wn.y + 44; ty + 14 < wn.y + wn.h - 10; ty += 20)
            for (int tx = wn.x + 12; tx + 8 < wn.x + wn.w - 12; tx += 9) {
                if (next() % 7 == 0) continue;
                const std::uint32_t glyph = next() | (next() << 15);
                for (int gy = 3; gy < 12; ++gy)
                    for (int gx = 0; gx < 8; ++gx)
                        if ((glyph >> ((gy * 3 + gx) % 30)) & 1) put(tx + gx, ty + gy, 20, 20, 30);
            }
    }
    return img;
}

// The same pixels as B G R x, as GDI and X11 lay them out.
std::vector<std::uint8_t> toBGRX(const imaging::Image& img) {
    std::vector<std::uint8_t> out(img.pixels.size());
    for (std::size_t i = 0; i < out.size(); i += 4) {
        out[i] = img.pixels[i + 2];
        out[i + 1] = img.pixels[i + 1];
        out[i + 2] = img.pixels[i];
        out[i + 3] = 255;
    }
    return out;
}

// --- the picture on the screen and the resident memory, per platform ---------

#ifdef _WIN32

struct shownPicture {
    std::vector<std::uint8_t> bgrx;
    int w = 0, h = 0;
    HWND hwnd = nullptr;
};
shownPicture* picture = nullptr;

LRESULT CALLBACK pictureProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_PAINT && picture != nullptr) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(hwnd, &ps);
        BITMAPINFO bi{};
        bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bi.bmiHeader.biWidth = picture->w;
        bi.bmiHeader.biHeight = -picture->h;
        bi.bmiHeader.biPlanes = 1;
        bi.bmiHeader.biBitCount = 32;
        bi.bmiHeader.biCompression = BI_RGB;
        SetDIBitsToDevice(dc, 0, 0, picture->w, picture->h, 0, 0, 0, picture->h, picture->bgrx.data(), &bi,
                          DIB_RGB_COLORS);
        EndPaint(hwnd, &ps);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

// A top-most window over the whole screen showing the picture; it stays
// until the program ends.
bool showPicture(const imaging::Image& img) {
    picture = new shownPicture{toBGRX(img), img.width, img.height, nullptr};
    WNDCLASSW wc{};
    wc.lpfnWndProc = pictureProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VantralScreenBenchPicture";
    RegisterClassW(&wc);
    picture->hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, wc.lpszClassName, L"", WS_POPUP | WS_VISIBLE,
                                    0, 0, img.width, img.height, nullptr, nullptr, wc.hInstance, nullptr);
    if (picture->hwnd == nullptr) return false;
    UpdateWindow(picture->hwnd);
    return true;
}

void pumpMessages() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
}

void sleepMs(int ms) { Sleep(static_cast<DWORD>(ms)); }

double residentMiB() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
    return double(pmc.WorkingSetSize) / (1024.0 * 1024.0);
}

#else

::Display* pictureDisplay = nullptr;

// The picture as the root window's background; the connection stays open
// until the program ends.
bool showPicture(const imaging::Image& img) {
    pictureDisplay = XOpenDisplay(nullptr);
    if (pictureDisplay == nullptr) return false;
    const int screen = DefaultScreen(pictureDisplay);
    const Window root = RootWindow(pictureDisplay, screen);
    if (DefaultDepth(pictureDisplay, screen) != 24) return false;
    std::vector<std::uint8_t> bgrx = toBGRX(img);
    XImage* xi = XCreateImage(pictureDisplay, DefaultVisual(pictureDisplay, screen), 24, ZPixmap, 0,
                              reinterpret_cast<char*>(bgrx.data()), static_cast<unsigned>(img.width),
                              static_cast<unsigned>(img.height), 32, 0);
    if (xi == nullptr) return false;
    const Pixmap pm = XCreatePixmap(pictureDisplay, root, static_cast<unsigned>(img.width),
                                    static_cast<unsigned>(img.height), 24);
    GC gc = XCreateGC(pictureDisplay, pm, 0, nullptr);
    XPutImage(pictureDisplay, pm, gc, xi, 0, 0, 0, 0, static_cast<unsigned>(img.width),
              static_cast<unsigned>(img.height));
    xi->data = nullptr;  // the vector owns the pixels
    XDestroyImage(xi);
    XFreeGC(pictureDisplay, gc);
    XSetWindowBackgroundPixmap(pictureDisplay, root, pm);
    XClearWindow(pictureDisplay, root);
    XFreePixmap(pictureDisplay, pm);
    XSync(pictureDisplay, False);
    return true;
}

void pumpMessages() {}

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

double residentMiB() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return -1;
}

#endif

// --- the table ------------------------------------------------------------------

struct stats {
    double median = 0, p90 = 0;
};

stats summarise(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    stats s;
    if (v.empty()) return s;
    s.median = v[v.size() / 2];
    s.p90 = v[std::min(v.size() - 1, (v.size() * 9 + 9) / 10 - 1)];
    return s;
}

void row(const char* name, const std::vector<double>& ms, const std::string& note = "") {
    const stats s = summarise(ms);
    std::printf("%-36s %9.2f %9.2f  %s\n", name, s.median, s.p90, note.c_str());
}

std::string rate(const char* unit, double amount, double ms) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f %s", ms > 0 ? amount / (ms / 1000.0) : 0.0, unit);
    return buf;
}

// --- the request through the manager ---------------------------------------------

// Discards everything; wakes the waiter when a final message goes out.
class nullSender final : public client::uiSender {
public:
    base::Error SendControl(const protocol::Message& m) override {
        if (m.Type == protocol::kUIFrameEnd || m.Type == protocol::kUIError) {
            std::lock_guard lk(mu_);
            last_ = m;
            ++finals_;
            cv_.notify_all();
        }
        return {};
    }
    base::Error SendScreen(const protocol::MuxFrame&) override { return {}; }

    // The next final message after `seen` of them.
    protocol::Message waitFinal(int seen) {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return finals_ > seen; });
        return last_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int finals_ = 0;
    protocol::Message last_;
};

struct requestRunner {
    std::shared_ptr<nullSender> sender = std::make_shared<nullSender>();
    client::uiRequestManager manager{"bench-device", desktop::New(), sender};
    int done = 0;

    // One capture request, Start to the final message; negative on failure.
    double once() {
        protocol::Message req = protocol::typed(protocol::kUIRequest);
        req.RequestID = "bench-" + std::to_string(done);
        req.Action = "capture";
        const auto t0 = clock_type::now();
        if (base::Error err = manager.Start(base::Context::background(), req)) {
            std::fprintf(stderr, "Start: %s\n", err.message().c_str());
            return -1;
        }
        const protocol::Message final = sender->waitFinal(done++);
        const double ms = msSince(t0);
        if (final.Type != protocol::kUIFrameEnd) {
            std::fprintf(stderr, "request ended with %s: %s\n", final.Type.c_str(), final.Error.c_str());
            return -1;
        }
        return ms;
    }
};

int run(int runs) {
    std::printf("screen benchmark: %d runs per figure\n", runs);
    const double rssStart = residentMiB();

    auto backend = desktop::New();
    auto displays = backend->Displays(base::Context::background());
    if (!displays) {
        std::fprintf(stderr, "%s\n", displays.error().message().c_str());
        return 1;
    }
    const desktop::Rect screen = displays->front().Bounds;
    std::printf("screen %dx%d\n", screen.width(), screen.height());
    if (screen.width() != 1920 || screen.height() != 1080) std::printf("note: the figures are meant for 1920x1080\n");

    const imaging::Image shown = screenLike(screen.width(), screen.height());
    if (!showPicture(shown)) {
        std::fprintf(stderr, "could not put the picture on the screen\n");
        return 1;
    }
    desktop::CaptureRequest req;
    req.DisplayID = displays->front().ID;
    req.MaxWidth = std::min(2560, std::max(320, screen.width()));
    req.Format = "jpeg";
    req.JPEGQuality = 82;
    // Wait until the screen shows the picture (a few pixels compared).
    bool onScreen = false;
    for (int attempt = 0; attempt < 300 && !onScreen; ++attempt) {
        pumpMessages();
        auto frame = backend->Capture(base::Context::background(), req);
        if (frame && frame->Image.width == shown.width && frame->Image.height == shown.height) {
            onScreen = true;
            for (std::size_t i : {std::size_t(0), shown.pixels.size() / 2 + 400, shown.pixels.size() - 4}) {
                onScreen = onScreen && std::equal(shown.pixels.begin() + std::ptrdiff_t(i),
                                                  shown.pixels.begin() + std::ptrdiff_t(i + 3),
                                                  frame->Image.pixels.begin() + std::ptrdiff_t(i));
            }
        }
        if (!onScreen) sleepMs(100);
    }
    if (!onScreen) std::printf("note: the screen does not show the picture; figures are for what it shows\n");

    // Per stage, and the four in a row.
    std::vector<double> capture, jpeg, sha, chunks, total;
    std::size_t jpegBytes = 0, frames = 0;
    const double px = double(screen.width()) * screen.height();
    for (int i = 0; i < runs; ++i) {
        const auto t0 = clock_type::now();
        auto frame = backend->Capture(base::Context::background(), req);
        if (!frame) {
            std::fprintf(stderr, "%s\n", frame.error().message().c_str());
            return 1;
        }
        const double tCapture = msSince(t0);
        auto t = clock_type::now();
        auto encoded = imaging::EncodeJPEG(frame->Image, 82);
        if (!encoded) {
            std::fprintf(stderr, "%s\n", encoded.error().message().c_str());
            return 1;
        }
        const double tJPEG = msSince(t);
        t = clock_type::now();
        auto digest = base::sha256(*encoded);
        if (!digest) return 1;
        const double tSHA = msSince(t);
        t = clock_type::now();
        protocol::MuxFrame chunk;
        chunk.Kind = protocol::StreamScreen;
        std::copy_n(digest->begin(), chunk.Request.size(), chunk.Request.begin());
        std::size_t wire = 0;
        frames = 0;
        for (std::size_t off = 0; off < encoded->size(); off += protocol::kMaxMuxPayload) {
            chunk.Seq++;
            chunk.Payload.assign(*encoded, off, protocol::kMaxMuxPayload);
            auto bytes = protocol::EncodeMuxFrame(chunk);
            if (!bytes) return 1;
            wire += bytes->size();
            ++frames;
        }
        const double tChunks = msSince(t);
        capture.push_back(tCapture);
        jpeg.push_back(tJPEG);
        sha.push_back(tSHA);
        chunks.push_back(tChunks);
        total.push_back(msSince(t0));
        jpegBytes = encoded->size();
        (void)wire;
    }

    // Scaling a 2560x1440 screen to 1920 wide.
    const imaging::Image big = screenLike(2560, 1440);
    std::vector<double> scaling;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = clock_type::now();
        imaging::Image out = imaging::scaleToWidth(big, 1920);
        scaling.push_back(msSince(t0));
        if (out.width != 1920 || out.height != 1080) return 1;
    }

    // The whole request through the manager.
    requestRunner requests;
    std::vector<double> whole;
    const double rssBeforeRequests = residentMiB();
    for (int i = 0; i < runs; ++i) {
        const double ms = requests.once();
        if (ms < 0) return 1;
        whole.push_back(ms);
    }
    const double rssWarm = residentMiB();
    std::vector<double> hundred;
    for (int i = 0; i < 100; ++i) {
        const double ms = requests.once();
        if (ms < 0) return 1;
        hundred.push_back(ms);
    }
    const double rssAfter = residentMiB();

    std::printf("\n%-36s %9s %9s\n", "figure", "median ms", "p90 ms");
    row("capture (full screen, pixels read)", capture, rate("Mpx/s", px / 1e6, summarise(capture).median));
    row("JPEG q82 encode", jpeg, rate("Mpx/s", px / 1e6, summarise(jpeg).median) + ", " +
                                     std::to_string(jpegBytes) + " bytes");
    row("SHA-256", sha, rate("MB/s", double(jpegBytes) / 1e6, summarise(sha).median));
    row("chunks (EncodeMuxFrame)", chunks, std::to_string(frames) + " frames");
    row("capture+JPEG+SHA-256+chunks", total);
    row("scale 2560x1440 -> 1920x1080", scaling, rate("src Mpx/s", 2560.0 * 1440 / 1e6, summarise(scaling).median));
    row("capture request (Start to final)", whole);
    row("  the next 100 requests", hundred);
    std::printf("\nresident memory (MiB): at start %.1f, before the requests %.1f, after %d requests %.1f, "
                "after 100 more %.1f\n",
                rssStart, rssBeforeRequests, runs, rssWarm, rssAfter);
    return 0;
}

}  // namespace
}  // namespace vantral

int main(int argc, char** argv) {
    int runs = 60;
    if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
    return vantral::run(runs);
}
