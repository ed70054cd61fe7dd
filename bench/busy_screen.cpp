// A busy screen for the live-view figures: a full-screen X window showing a
// desktop-like picture (a gradient, text-like stripes, a block of noise) with
// a 480x270 "video" in it that redraws every frame (about 60 a second:
// moving colour bars over noise), and that paints a 160x160 magenta square
// centred on each button press, so that the first picture showing a click's
// effect can be told apart. Prints "ready" once mapped. Ends on SIGTERM.
//   DISPLAY=:N busy_screen
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile std::sig_atomic_t stop = 0;

void onTerm(int) { stop = 1; }

constexpr int kVideoW = 480, kVideoH = 270;

// The still picture: a gradient, text-like stripes in the top quarter, a
// block of noise in the middle.
std::vector<std::uint32_t> stillPicture(int w, int h) {
    std::vector<std::uint32_t> px(std::size_t(w) * h);
    std::uint32_t seed = 12345;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint32_t p = (std::uint32_t(y * 255 / h) << 16) | 0x3050;
            if (y % 18 < 12 && (x % 14) < 8 && y < h / 4) p = (x / 7) % 2 ? 0xffffff : 0;
            if (y >= h / 2 && y < h * 3 / 4 && x >= w / 2 && x < w * 3 / 4) {
                seed = seed * 1664525u + 1013904223u;
                p = seed >> 8;
            }
            px[std::size_t(y) * w + x] = p;
        }
    }
    return px;
}

// One frame of the video: colour bars moving 6 pixels a frame over faint noise.
void videoFrame(std::vector<std::uint32_t>& px, int tick, std::uint32_t& seed) {
    for (int y = 0; y < kVideoH; ++y) {
        for (int x = 0; x < kVideoW; ++x) {
            const int bar = ((x + tick * 6) / 40) % 6;
            static const std::uint32_t colours[6] = {0xd04040, 0x40d040, 0x4040d0, 0xd0d040, 0x40d0d0, 0xe0e0e0};
            seed = seed * 1664525u + 1013904223u;
            const std::uint32_t n = (seed >> 27) * 0x010101;  // 0..31 on each channel
            px[std::size_t(y) * kVideoW + x] = (colours[bar] & 0xe0e0e0) + n;
        }
    }
}

}  // namespace

int main() {
    Display* dpy = XOpenDisplay(nullptr);
    if (dpy == nullptr) {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    std::signal(SIGTERM, onTerm);
    const int screen = DefaultScreen(dpy);
    const int w = DisplayWidth(dpy, screen), h = DisplayHeight(dpy, screen);
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.event_mask = ButtonPressMask | ExposureMask;
    Window win = XCreateWindow(dpy, RootWindow(dpy, screen), 0, 0, unsigned(w), unsigned(h), 0, CopyFromParent,
                               InputOutput, CopyFromParent, CWOverrideRedirect | CWEventMask, &a);
    XMapRaised(dpy, win);
    GC gc = XCreateGC(dpy, win, 0, nullptr);

    std::vector<std::uint32_t> still = stillPicture(w, h), video(std::size_t(kVideoW) * kVideoH);
    XImage* full = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(still.data()),
                                unsigned(w), unsigned(h), 32, 0);
    XImage* img = XCreateImage(dpy, DefaultVisual(dpy, screen), 24, ZPixmap, 0, reinterpret_cast<char*>(video.data()),
                               unsigned(kVideoW), unsigned(kVideoH), 32, 0);
    XPutImage(dpy, win, gc, full, 0, 0, 0, 0, unsigned(w), unsigned(h));
    const int videoX = w / 8, videoY = h * 3 / 8;
    XSetForeground(dpy, gc, 0xff00ff);
    bool announced = false;
    std::uint32_t seed = 777;
    for (int tick = 0; !stop; ++tick) {
        const auto started = std::chrono::steady_clock::now();
        while (XPending(dpy) > 0) {
            XEvent e;
            XNextEvent(dpy, &e);
            if (e.type == ButtonPress) {
                // Marked in the still picture too, so that the next full redraw keeps it.
                for (int y = std::max(0, e.xbutton.y - 80); y < std::min(h, e.xbutton.y + 80); ++y) {
                    for (int x = std::max(0, e.xbutton.x - 80); x < std::min(w, e.xbutton.x + 80); ++x) {
                        still[std::size_t(y) * w + x] = 0xff00ff;
                    }
                }
                XFillRectangle(dpy, win, gc, e.xbutton.x - 80, e.xbutton.y - 80, 160, 160);
            } else if (e.type == Expose && e.xexpose.count == 0) {
                XPutImage(dpy, win, gc, full, 0, 0, 0, 0, unsigned(w), unsigned(h));
            }
        }
        videoFrame(video, tick, seed);
        XPutImage(dpy, win, gc, img, 0, 0, videoX, videoY, unsigned(kVideoW), unsigned(kVideoH));
        XSync(dpy, False);
        if (!announced) {
            std::printf("ready\n");
            std::fflush(stdout);
            announced = true;
        }
        const auto spent = std::chrono::steady_clock::now() - started;
        const int left = 16 - int(std::chrono::duration_cast<std::chrono::milliseconds>(spent).count());
        if (left > 0) {
            pollfd p{ConnectionNumber(dpy), POLLIN, 0};
            poll(&p, 1, left);
        }
    }
    full->data = nullptr;  // the vectors own the pixels
    XDestroyImage(full);
    img->data = nullptr;
    XDestroyImage(img);
    XFreeGC(dpy, gc);
    XDestroyWindow(dpy, win);
    XCloseDisplay(dpy);
    return 0;
}
