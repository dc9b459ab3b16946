/*
 * Turns a laid-out sheet into the bytes of a PDF, SVG or PNG and stores bytes as a file. The
 * formats share one set of drawing functions: renderSheet() creates the surface, and drawSheet()
 * scales it so that the layout's millimetres can be used directly, then draws grid, corner cut and
 * margins on one cairo context. PDF and SVG bytes arrive through a stream callback and are
 * complete only after finish(), while a PNG is encoded by libpng from the finished pixels. A
 * failure comes back as an empty or false result with the reason in `error`.
 */
#include "SheetWriter.h"

#include <cairo-pdf.h>
#include <cairo-svg.h>
#include <cairo.h>
#include <png.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <vector>

namespace pattern {
namespace {

constexpr double MM_PER_INCH = 25.4;
// About 2.835: a 210 mm side becomes 595.28 points.
constexpr double POINTS_PER_MM = 72.0 / MM_PER_INCH;
constexpr double CIRCLE_INK = 0.0;        // black
constexpr double MARGIN_INK = 0.25;       // dark grey for the text and the cut line
constexpr double CUT_LINE_WIDTH = 0.3;    // mm
constexpr double CHECK_LINE_WIDTH = 0.4;  // mm
constexpr double CHECK_TICK_HEIGHT = 4;   // mm
constexpr double CHECK_TICK_WIDTH = 0.3;  // mm

using Surface = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using Context = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

// Cairo hands over the document in successive chunks, some of them only while the surface is being
// finished, so the string behind `closure` must outlive the surface.
cairo_status_t appendToString(void* closure, unsigned char const* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<char const*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// The stream's default of six significant digits hides rounding noise from the metre to millimetre
// conversion and drops trailing zeros: 23.5 gives "23.5" and 20 gives "20".
std::string formatted(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// Centres the inked box on baseline.x. The ink starts x_bearing to the right of the pen, so with a
// bearing of 1 and an ink width of 80 the pen starts 41 to the left. Font, size and colour are
// those current in the context, so the caller sets them first.
void showCentred(cairo_t* cr, std::string const& text, PointMm baseline) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, text.c_str(), &extents);
    cairo_move_to(cr, baseline.x - (extents.x_bearing + extents.width / 2), baseline.y);
    cairo_show_text(cr, text.c_str());
}

void drawGrid(cairo_t* cr, PatternSheet const& sheet) {
    cairo_set_source_rgb(cr, CIRCLE_INK, CIRCLE_INK, CIRCLE_INK);
    for (PointMm const& centre : sheet.circleCentres()) {
        // Without a new sub-path, cairo_arc would join the end of the previous circle to the start
        // of this one, and the single fill after the loop would include those joins.
        cairo_new_sub_path(cr);
        cairo_arc(cr, centre.x, centre.y, sheet.circleRadius(), 0, 2 * M_PI);
    }
    cairo_fill(cr);
}

void drawCornerCut(cairo_t* cr, PatternSheet const& sheet) {
    const std::vector<PointMm> cut = sheet.cornerCut();
    // Dash and gap lengths in user units, which are millimetres after the scaling in drawSheet().
    double const dashes[] = {2.0, 1.5};
    cairo_set_source_rgb(cr, MARGIN_INK, MARGIN_INK, MARGIN_INK);
    cairo_set_line_width(cr, CUT_LINE_WIDTH);
    cairo_set_dash(cr, dashes, 2, 0);
    cairo_move_to(cr, cut[0].x, cut[0].y);
    cairo_line_to(cr, cut[1].x, cut[1].y);
    cairo_stroke(cr);
    // The dash pattern is context state and would otherwise apply to any later stroke.
    cairo_set_dash(cr, nullptr, 0, 0);
}

// The grid unit and how to print, at the top; the 5 cm line with its end ticks inside its length,
// so the line measures 5 cm from outer edge to outer edge, at the bottom.
void drawMargins(cairo_t* cr, PatternSheet const& sheet) {
    cairo_set_source_rgb(cr, MARGIN_INK, MARGIN_INK, MARGIN_INK);
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, sheet.textSize());
    const std::vector<PointMm> baselines = sheet.textBaselines();
    showCentred(cr,
                "Lensquire target: 4 x 11 asymmetric circle grid, grid unit " + formatted(sheet.gridUnit()) +
                    " mm (hdist " + formatted(sheet.hdist()) + " m)",
                baselines[0]);
    showCentred(cr,
                std::string(paperName(sheet.paper())) + " " + orientationName(sheet.orientation()) +
                    ": print at actual size (100 %), check the 5 cm line below, cut off the marked corner",
                baselines[1]);

    // One fill for the line and its ticks, so that pixels they share are not inked twice.
    const std::vector<PointMm> line = sheet.checkLine();
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_rectangle(cr, line[0].x, line[0].y - CHECK_LINE_WIDTH / 2, line[1].x - line[0].x, CHECK_LINE_WIDTH);
    // With line ends at x = 100 and 150, the ticks cover 100 to 100.3 and 149.7 to 150, each
    // reaching 2 mm above and below the line.
    cairo_rectangle(cr, line[0].x, line[0].y - CHECK_TICK_HEIGHT / 2, CHECK_TICK_WIDTH, CHECK_TICK_HEIGHT);
    cairo_rectangle(cr, line[1].x - CHECK_TICK_WIDTH, line[1].y - CHECK_TICK_HEIGHT / 2, CHECK_TICK_WIDTH,
                    CHECK_TICK_HEIGHT);
    cairo_fill(cr);
    cairo_set_source_rgb(cr, MARGIN_INK, MARGIN_INK, MARGIN_INK);
    // The baseline lies one font height below the lower end of the ticks, which keeps the label
    // clear of them.
    showCentred(cr, "5 cm", {(line[0].x + line[1].x) / 2, line[0].y + CHECK_TICK_HEIGHT / 2 + sheet.textSize()});
}

// Draws the page on a surface whose user unit is `unitsPerMm` of a millimetre.
bool drawSheet(cairo_surface_t* surface, PatternSheet const& sheet, double unitsPerMm, std::string& error) {
    Context cr(cairo_create(surface), &cairo_destroy);
    // From here on one user unit is a millimetre, for positions, line widths and font size alike.
    // At 150 dpi the factor is about 5.906 pixels.
    cairo_scale(cr.get(), unitsPerMm, unitsPerMm);
    // A new RGB24 image starts out black, so without this white ground the black circles would not
    // show.
    cairo_set_source_rgb(cr.get(), 1, 1, 1);
    cairo_paint(cr.get());
    drawGrid(cr.get(), sheet);
    drawCornerCut(cr.get(), sheet);
    drawMargins(cr.get(), sheet);
    cairo_show_page(cr.get());
    // A cairo context keeps its first error and ignores drawing calls after it, so one check at
    // the end covers the whole page, including a surface that could not be created.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) {
        error = std::string("cairo: ") + cairo_status_to_string(cairo_status(cr.get()));
        return false;
    }
    return true;
}

// Finishing flushes the rest of the document through the stream callback, so the collected bytes
// must not be used before this succeeds.
bool finish(cairo_surface_t* surface, std::string& error) {
    cairo_surface_finish(surface);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        error = std::string("cairo: ") + cairo_status_to_string(cairo_surface_status(surface));
        return false;
    }
    return true;
}

// The io pointer is the string that encodePng() registers with png_set_write_fn.
void appendPng(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char const*>(data), length);
}

// 8-bit grey PNG of the (grey) RGB24 image, with the resolution in its pHYs chunk so that it
// prints at true scale.
std::optional<std::string> encodePng(cairo_surface_t* image, int dpi, std::string& error) {
    // Pending drawing must reach the pixel buffer before it is read directly.
    cairo_surface_flush(image);
    int const width = cairo_image_surface_get_width(image);
    int const height = cairo_image_surface_get_height(image);
    int const stride = cairo_image_surface_get_stride(image);
    unsigned char const* pixels = cairo_image_surface_get_data(image);

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    // Covers both failed allocations: when `png` is null, `info` is null too, and the destroy call
    // accepts either state.
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        error = "libpng: out of memory";
        return std::nullopt;
    }
    std::string bytes;
    std::vector<png_byte> row(static_cast<size_t>(width));
    // libpng reports errors by jumping back here. `bytes` and `row` are constructed before this
    // point, so the jump skips no destructor and both are released by the normal return.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        error = "libpng: cannot encode the image";
        return std::nullopt;
    }
    png_set_write_fn(png, &bytes, appendPng, nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // pHYs counts whole pixels per metre: 150 dpi is 150 / 0.0254 = 5905.5, stored as 5906.
    auto const pixelsPerMetre = static_cast<png_uint_32>(std::lround(dpi / (MM_PER_INCH / 1000)));
    png_set_pHYs(png, info, pixelsPerMetre, pixelsPerMetre, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    for (int y = 0; y < height; ++y) {
        // Rows are `stride` bytes apart, which may be more than four times the width. Each pixel
        // is a native 32-bit word with green in bits 8 to 15; the inks have equal channels, so one
        // of them carries the grey.
        auto const* source = reinterpret_cast<uint32_t const*>(pixels + static_cast<size_t>(y) * stride);
        for (int x = 0; x < width; ++x) row[x] = static_cast<png_byte>((source[x] >> 8) & 0xff);  // green
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return bytes;
}

}  // namespace

// Rounds to the nearest pixel: 297 mm at 150 dpi is 1753.94, so 1754.
int pixelsAt(double millimetres, int dpi) { return static_cast<int>(std::lround(millimetres / MM_PER_INCH * dpi)); }

// `dpi` matters only for PNG. The layout is drawn as it stands, without consulting fitProblem().
std::optional<std::string> renderSheet(PatternSheet const& sheet, Format format, int dpi, std::string& error) {
    // Declared before the surfaces so that it is destroyed after them, since they write into it.
    std::string bytes;
    double const widthPt = sheet.width() * POINTS_PER_MM, heightPt = sheet.height() * POINTS_PER_MM;
    switch (format) {
        case Format::Pdf: {
            Surface surface(cairo_pdf_surface_create_for_stream(appendToString, &bytes, widthPt, heightPt),
                            &cairo_surface_destroy);
            cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_TITLE, "Lensquire calibration target");
            cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "lensquire-pattern");
            if (!drawSheet(surface.get(), sheet, POINTS_PER_MM, error) || !finish(surface.get(), error)) {
                return std::nullopt;
            }
            return bytes;
        }
        case Format::Svg: {
            Surface surface(cairo_svg_surface_create_for_stream(appendToString, &bytes, widthPt, heightPt),
                            &cairo_surface_destroy);
            // Points, the unit of the surface size, so that the size attributes are the paper size as they are.
            cairo_svg_surface_set_document_unit(surface.get(), CAIRO_SVG_UNIT_PT);
            if (!drawSheet(surface.get(), sheet, POINTS_PER_MM, error) || !finish(surface.get(), error)) {
                return std::nullopt;
            }
            return bytes;
        }
        case Format::Png: {
            Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, pixelsAt(sheet.width(), dpi),
                                                       pixelsAt(sheet.height(), dpi)),
                            &cairo_surface_destroy);
            // Checked before drawing because encodePng() needs a valid pixel buffer; a size cairo
            // rejects ends here.
            if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) {
                error = std::string("cairo: ") + cairo_status_to_string(cairo_surface_status(surface.get()));
                return std::nullopt;
            }
            // No finish() here: finishing an image surface takes away the pixel data that
            // encodePng() reads.
            if (!drawSheet(surface.get(), sheet, dpi / MM_PER_INCH, error)) return std::nullopt;
            return encodePng(surface.get(), dpi, error);
        }
    }
    error = "unknown format";
    return std::nullopt;
}

bool writeFileAtomically(std::string const& path, std::string const& bytes, std::string& error) {
    // The same directory keeps the rename within one file system, and the process id keeps
    // concurrent runs from sharing a temporary file.
    const std::string temporary = path + ".partial-" + std::to_string(getpid());
    FILE* file = std::fopen(temporary.c_str(), "wb");
    if (!file) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        return false;
    }
    bool const written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // Saved because fclose may overwrite errno.
    int const writeErrno = errno;
    // fclose comes first in the condition so that the file is closed even after a short write. It
    // can also fail by itself, when buffered data cannot be stored.
    if (std::fclose(file) != 0 || !written) {
        error = "cannot write " + path + ": " + std::strerror(written ? errno : writeErrno);
        std::remove(temporary.c_str());
        return false;
    }
    // On POSIX systems rename replaces an existing file in one step, so readers find either the
    // old content or the new.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        error = "cannot write " + path + ": " + std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace pattern
