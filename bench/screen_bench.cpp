// The screenshot path on the real desktop, stage by stage and whole: capture
// of the full primary screen, JPEG at quality 82, SHA-256, the 16384-byte
// screen chunks (EncodeMuxFrame); the whole capture request through the UI
// request manager (Start to the final message, with a sender that discards);
// the 2560x1440 -> 1920x1080 scaling; the typing rate of a text action; the resident memory before and after
// batches of 100 capture requests. Medians and 90th percentiles of wall time,
// with CPU time and minor page faults where the system counts them per run
// (Linux). A plain program printing a table (no benchmark library, so that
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
#include "client/ports/ports.h"
#include "base/thread_set.h"
#include "client/ui/ui_manager.h"
#include "desktop/backend.h"
#include "imaging/jpeg.h"
#include "imaging/scale.h"
#include "protocol/message.h"
#include "protocol/message_types.h"
#include "protocol/mux.h"
#include "cpu_time.h"
#include "screen_picture.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>
#endif

namespace vantral {
namespace {

using bench::cpuMs;

using clock_type = std::chrono::steady_clock;

double msSince(clock_type::time_point t0) {
    return std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
}

// Minor page faults (first touches of fresh memory) of this thread or of
// the whole process; negative where not counted.
double minorFaults(bool wholeProcess) {
#ifdef _WIN32
    (void)wholeProcess;
    return -1;
#else
    rusage ru{};
    getrusage(wholeProcess ? RUSAGE_SELF : RUSAGE_THREAD, &ru);
    return double(ru.ru_minflt);
#endif
}

// Wall and CPU time, and page faults, of one piece of work.
struct timing {
    bool wholeProcess = false;
    clock_type::time_point wall0 = clock_type::now();
    double cpu0 = cpuMs(wholeProcess);
    double faults0 = minorFaults(wholeProcess);
    explicit timing(bool process = false)
        : wholeProcess(process), cpu0(cpuMs(process)), faults0(minorFaults(process)) {}
    void restart() {
        wall0 = clock_type::now();
        cpu0 = cpuMs(wholeProcess);
        faults0 = minorFaults(wholeProcess);
    }
    double wall() const { return msSince(wall0); }
    double cpu() const { return cpu0 < 0 ? -1 : cpuMs(wholeProcess) - cpu0; }
    double faults() const { return faults0 < 0 ? -1 : minorFaults(wholeProcess) - faults0; }
};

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

// Wall and CPU times of the runs of one figure.
struct series {
    std::vector<double> wall, cpu, faults;
    void add(const timing& t) {
        wall.push_back(t.wall());
        cpu.push_back(t.cpu());
        faults.push_back(t.faults());
    }
};

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double p90(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, (v.size() * 9 + 9) / 10 - 1)];
}

void header() {
    std::printf("\n%-42s %9s %9s %9s %7s\n", "figure", "median ms", "p90 ms", "cpu ms", "faults");
}

// Medians; "cpu ms" and "faults" (minor page faults) are this thread's, or
// the process's where the work runs on another thread.
void row(const std::string& name, const series& s, const std::string& note = "") {
    const double cpu = median(s.cpu), faults = median(s.faults);
    char cpuText[32] = "-", faultText[32] = "-";
    if (cpu >= 0) std::snprintf(cpuText, sizeof cpuText, "%.2f", cpu);
    if (faults >= 0) std::snprintf(faultText, sizeof faultText, "%.0f", faults);
    std::printf("%-42s %9.2f %9.2f %9s %7s  %s\n", name.c_str(), median(s.wall), p90(s.wall), cpuText, faultText,
                note.c_str());
}

std::string rate(const char* unit, double amount, double ms) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.0f %s", ms > 0 ? amount / (ms / 1000.0) : 0.0, unit);
    return buf;
}

// --- where a capture's time goes ---------------------------------------------------

// The facility's pixel conversion: B G R x as read from the screen to a new
// RGBA buffer.
std::vector<std::uint8_t> convert(const std::uint8_t* bgrx, std::size_t pixels) {
    std::vector<std::uint8_t> out(pixels * 4);
    std::uint8_t* dst = out.data();
    for (std::size_t i = 0; i < pixels; ++i, bgrx += 4, dst += 4) {
        dst[0] = bgrx[2];
        dst[1] = bgrx[1];
        dst[2] = bgrx[0];
        dst[3] = 255;
    }
    return out;
}

#ifdef _WIN32

// The GDI calls of one capture, apart: the objects made for every capture,
// and the copy of the screen into a bitmap kept across captures.
void profileCapture(int runs, int w, int h) {
    series setup, blt, fresh;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP kept = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(mem, kept);
    for (int i = 0; i < runs; ++i) {
        timing t;
        BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
        GdiFlush();
        blt.add(t);
        t.restart();
        HDC s2 = GetDC(nullptr);
        HDC m2 = CreateCompatibleDC(s2);
        void* b2 = nullptr;
        HBITMAP bm = CreateDIBSection(s2, &bi, DIB_RGB_COLORS, &b2, nullptr, 0);
        HGDIOBJ o2 = SelectObject(m2, bm);
        SelectObject(m2, o2);
        DeleteObject(bm);
        DeleteDC(m2);
        ReleaseDC(nullptr, s2);
        setup.add(t);
        t.restart();
        HDC s3 = GetDC(nullptr);
        HDC m3 = CreateCompatibleDC(s3);
        void* b3 = nullptr;
        HBITMAP bm3 = CreateDIBSection(s3, &bi, DIB_RGB_COLORS, &b3, nullptr, 0);
        HGDIOBJ o3 = SelectObject(m3, bm3);
        BitBlt(m3, 0, 0, w, h, s3, 0, 0, SRCCOPY);
        GdiFlush();
        SelectObject(m3, o3);
        DeleteObject(bm3);
        DeleteDC(m3);
        ReleaseDC(nullptr, s3);
        fresh.add(t);
    }
    series conv;
    for (int i = 0; i < runs; ++i) {
        timing t;
        std::vector<std::uint8_t> out = convert(static_cast<const std::uint8_t*>(bits), std::size_t(w) * h);
        conv.add(t);
    }
    SelectObject(mem, old);
    DeleteObject(kept);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    row("  screen copy (BitBlt, kept DIB)", blt);
    row("  GDI objects made per capture", setup);
    row("  screen copy into a new DIB section", fresh);
    row("  BGRx -> RGBA into a new buffer", conv);
}

#else

// The X calls of one capture, apart: the shared segment made for every
// capture, and the server's copy into a segment kept across captures.
void profileCapture(int runs, int w, int h) {
    ::Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr || !XShmQueryExtension(dpy)) {
        std::printf("  (no MIT-SHM: no capture profile)\n");
        if (dpy != nullptr) XCloseDisplay(dpy);
        return;
    }
    const int screen = DefaultScreen(dpy);
    auto makeSegment = [&](XShmSegmentInfo& seg) -> XImage* {
        XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, screen), unsigned(DefaultDepth(dpy, screen)), ZPixmap,
                                      nullptr, &seg, unsigned(w), unsigned(h));
        seg.shmid = shmget(IPC_PRIVATE, std::size_t(img->bytes_per_line) * std::size_t(img->height), IPC_CREAT | 0600);
        seg.shmaddr = img->data = static_cast<char*>(shmat(seg.shmid, nullptr, 0));
        seg.readOnly = False;
        XShmAttach(dpy, &seg);
        XSync(dpy, False);
        shmctl(seg.shmid, IPC_RMID, nullptr);
        return img;
    };
    auto dropSegment = [&](XShmSegmentInfo& seg, XImage* img) {
        XShmDetach(dpy, &seg);
        XSync(dpy, False);
        shmdt(seg.shmaddr);
        img->data = nullptr;
        XDestroyImage(img);
    };
    series setup, get, fresh;
    XShmSegmentInfo kept{};
    XImage* keptImg = makeSegment(kept);
    for (int i = 0; i < runs; ++i) {
        timing t;
        XShmGetImage(dpy, RootWindow(dpy, screen), keptImg, 0, 0, AllPlanes);
        get.add(t);
        t.restart();
        XShmSegmentInfo seg{};
        XImage* img = makeSegment(seg);
        dropSegment(seg, img);
        setup.add(t);
        t.restart();
        XShmSegmentInfo seg2{};
        XImage* img2 = makeSegment(seg2);
        XShmGetImage(dpy, RootWindow(dpy, screen), img2, 0, 0, AllPlanes);
        dropSegment(seg2, img2);
        fresh.add(t);
    }
    series conv;
    for (int i = 0; i < runs; ++i) {
        timing t;
        std::vector<std::uint8_t> out =
            convert(reinterpret_cast<const std::uint8_t*>(keptImg->data), std::size_t(w) * std::size_t(h));
        conv.add(t);
    }
    dropSegment(kept, keptImg);
    XCloseDisplay(dpy);
    row("  server copy (XShmGetImage, kept segment)", get);
    row("  shared segment made per capture", setup);
    row("  server copy into a new segment", fresh);
    row("  BGRx -> RGBA into a new buffer", conv);
}

#endif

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
    std::shared_ptr<base::ThreadSet> workers = std::make_shared<base::ThreadSet>();  // destroyed last
    std::shared_ptr<nullSender> sender = std::make_shared<nullSender>();
    std::shared_ptr<client::uiRequestManager> manager =
        std::make_shared<client::uiRequestManager>("bench-device", desktop::New(), sender, workers);
    int done = 0;

    // One capture request, Start to the final message (the work runs on the
    // manager's worker: CPU time is the whole process's). False on failure.
    bool once(series& s) {
        protocol::Message req = protocol::typed(protocol::kUIRequest);
        req.RequestID = "bench-" + std::to_string(done);
        req.Action = "capture";
        timing t(true);
        if (base::Error err = manager->Start(base::Context::background(), req)) {
            std::fprintf(stderr, "Start: %s\n", err.message().c_str());
            return false;
        }
        const protocol::Message final = sender->waitFinal(done++);
        s.add(t);
        if (final.Type != protocol::kUIFrameEnd) {
            std::fprintf(stderr, "request ended with %s: %s\n", final.Type.c_str(), final.Error.c_str());
            return false;
        }
        return true;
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

    const imaging::Image shown = imaging::screenLike(screen.width(), screen.height());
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
    series capture, jpeg, sha, chunks, total;
    std::size_t jpegBytes = 0, frames = 0;
    const double px = double(screen.width()) * screen.height();
    for (int i = 0; i < runs; ++i) {
        timing all;
        timing t;
        auto frame = backend->Capture(base::Context::background(), req);
        if (!frame) {
            std::fprintf(stderr, "%s\n", frame.error().message().c_str());
            return 1;
        }
        capture.add(t);
        t.restart();
        auto encoded = imaging::EncodeJPEG(frame->Image, 82);
        if (!encoded) {
            std::fprintf(stderr, "%s\n", encoded.error().message().c_str());
            return 1;
        }
        jpeg.add(t);
        t.restart();
        auto digest = base::sha256(*encoded);
        if (!digest) return 1;
        sha.add(t);
        t.restart();
        protocol::MuxFrame chunk;
        chunk.Kind = protocol::StreamScreen;
        std::copy_n(digest->begin(), chunk.Request.size(), chunk.Request.begin());
        frames = 0;
        for (std::size_t off = 0; off < encoded->size(); off += protocol::kMaxMuxPayload) {
            chunk.Seq++;
            chunk.Payload.assign(*encoded, off, protocol::kMaxMuxPayload);
            auto bytes = protocol::EncodeMuxFrame(chunk);
            if (!bytes || bytes->size() != chunk.Payload.size() + protocol::kMuxHeaderSize) return 1;
            ++frames;
        }
        chunks.add(t);
        total.add(all);
        jpegBytes = encoded->size();
    }

    // Scaling a 2560x1440 screen to 1920 wide.
    const imaging::Image big = imaging::screenLike(2560, 1440);
    series scaling;
    for (int i = 0; i < runs; ++i) {
        timing t;
        imaging::Image out = imaging::scaleToWidth(big, 1920);
        scaling.add(t);
        if (out.width != 1920 || out.height != 1080) return 1;
    }

    // Typing: 300 characters through the backend's text action (into
    // whatever has the focus; on a bench display, the picture).
    double typedPerSecond = 0;
    {
        desktop::InputAction a;
        a.Kind = "text";
        a.Text = std::string(300, 'x');
        timing t;
        auto typed = backend->Act(base::Context::background(), a);
        const double seconds = t.wall() / 1000.0;
        if (!typed) {
            std::fprintf(stderr, "text action: %s\n", typed.error().message().c_str());
            return 1;
        }
        typedPerSecond = 300 / seconds;
    }

    // For scale: what a new screen-sized buffer costs (allocated, zeroed,
    // each page touched for the first time).
    series freshBuffer;
    volatile std::uint8_t sink = 0;
    for (int i = 0; i < runs; ++i) {
        timing t;
        std::vector<std::uint8_t> buf(std::size_t(screen.width()) * std::size_t(screen.height()) * 4);
        sink = sink + buf[buf.size() / 2];
        freshBuffer.add(t);
    }

    // The whole request through the manager.
    requestRunner requests;
    series whole, hundred;
    const double rssBeforeRequests = residentMiB();
    for (int i = 0; i < runs; ++i) {
        if (!requests.once(whole)) return 1;
    }
    const double rssWarm = residentMiB();
    // Three batches of 100: the memory should stay where the first left it.
    std::vector<double> rssAfter;
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 100; ++i) {
            if (!requests.once(hundred)) return 1;
        }
        rssAfter.push_back(residentMiB());
    }

    header();
    row("capture (full screen, pixels read)", capture, rate("Mpx/s", px / 1e6, median(capture.wall)));
    profileCapture(runs, screen.width(), screen.height());
    row("JPEG q82 encode", jpeg,
        rate("Mpx/s", px / 1e6, median(jpeg.wall)) + ", " + std::to_string(jpegBytes) + " bytes");
    row("SHA-256", sha, rate("MB/s", double(jpegBytes) / 1e6, median(sha.wall)));
    row("chunks (EncodeMuxFrame)", chunks, std::to_string(frames) + " frames");
    row("capture+JPEG+SHA-256+chunks", total);
    row("scale 2560x1440 -> 1920x1080", scaling, rate("src Mpx/s", 2560.0 * 1440 / 1e6, median(scaling.wall)));
    row("a new screen-sized RGBA buffer (zeroed)", freshBuffer);
    row("capture request (Start to final)", whole, "cpu, faults: whole process");
    row("  the next 300 requests", hundred);
    std::printf("\ntyping: %.0f characters/s (300 typed by one text action)\n", typedPerSecond);
    std::printf("resident memory (MiB): at start %.1f, before the requests %.1f, after %d requests %.1f, "
                "after 100 more %.1f, 200 more %.1f, 300 more %.1f\n",
                rssStart, rssBeforeRequests, runs, rssWarm, rssAfter[0], rssAfter[1], rssAfter[2]);
    return 0;
}

}  // namespace
}  // namespace vantral

int main(int argc, char** argv) {
    int runs = 60;
    if (argc > 1) runs = std::max(1, std::atoi(argv[1]));
    return vantral::run(runs);
}
