// PNG through libpng's full write API into memory. libpng reports errors by
// longjmp; the jump lands in writePng(), a frame that holds only plain values, and
// every C++ object (the output text, the row table) lives in the caller, so no
// destructor is ever skipped. The write callback never lets an exception into libpng.
#include "imaging/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <vector>

#include "base/format.h"

namespace vantral::imaging {
namespace {

// Shared with libpng's callbacks through png_get_{error,io}_ptr.
struct Sink {
    std::string* out = nullptr;
    char message[256] = {};  // the first error libpng reported
};

void setMessage(Sink* sink, const char* text) {
    if (sink->message[0] != '\0') return;
    std::strncpy(sink->message, text ? text : "unknown error", sizeof(sink->message) - 1);
}

void onError(png_structp png, png_const_charp text) {
    setMessage(static_cast<Sink*>(png_get_error_ptr(png)), text);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

void onWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
    bool ok = true;
    try {
        sink->out->append(reinterpret_cast<const char*>(data), length);
    } catch (const std::bad_alloc&) {
        ok = false;
    } catch (...) {
        ok = false;
    }
    if (!ok) png_error(png, "out of memory for the encoded image");  // outside the handler
}

void onFlush(png_structp) {}

// Runs the whole write; false when libpng reported an error (its text is in the
// sink). Only plain values live in this frame.
bool writePng(png_structp png, png_infop info, const Image& img, png_bytep* rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, png_uint_32(img.width), png_uint_32(img.height), 8, PNG_COLOR_TYPE_RGBA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, info);
    return true;
}

}  // namespace

base::Result<std::string> EncodePNG(const Image& img) {
    if (base::Error err = detail::checkImage(img)) return base::fail(err);

    std::string out;
    Sink sink;
    sink.out = &out;
    std::vector<png_bytep> rows(size_t(img.height));
    const size_t stride = size_t(img.width) * 4;
    // libpng takes non-const row pointers but only reads them when writing.
    auto* first = const_cast<png_bytep>(img.pixels.data());
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = first + y * stride;

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
    if (!png) return base::fail(base::Errorf("imaging: encode PNG: cannot create the writer"));
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return base::fail(base::Errorf("imaging: encode PNG: cannot create the image header"));
    }
    png_set_write_fn(png, &sink, onWrite, onFlush);
    const bool ok = writePng(png, info, img, rows.data());
    png_destroy_write_struct(&png, &info);
    if (!ok) return base::fail(base::Errorf("imaging: encode PNG: %s", sink.message));
    return out;
}

}  // namespace vantral::imaging
