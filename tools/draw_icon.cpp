// draw_icon OUT.png: draws the application icon, 512 × 512 RGBA: a rounded tile with a sound wave
// that turns into two beamed notes. The drawing is the icon's source; the build renders it.
#include <cairo.h>

#include <cmath>
#include <cstdio>

namespace {

constexpr double SIZE = 512;

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

void note_head(cairo_t* cr, double cx, double cy) {
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  cairo_rotate(cr, -0.45);
  cairo_scale(cr, 1.35, 1.0);
  cairo_arc(cr, 0, 0, 30, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_fill(cr);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: draw_icon OUT.png\n");
    return 2;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, SIZE, SIZE);
  cairo_t* cr = cairo_create(surface);

  // Tile: deep indigo to teal, with a margin so the rounded corners read at small sizes.
  cairo_pattern_t* tile = cairo_pattern_create_linear(0, 0, SIZE, SIZE);
  cairo_pattern_add_color_stop_rgb(tile, 0, 0.16, 0.13, 0.42);
  cairo_pattern_add_color_stop_rgb(tile, 1, 0.05, 0.55, 0.60);
  rounded_rect(cr, 24, 24, SIZE - 48, SIZE - 48, 96);
  cairo_set_source(cr, tile);
  cairo_fill(cr);
  cairo_pattern_destroy(tile);

  // The recording: a wave whose swing fades out towards the notes.
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_set_line_width(cr, 14);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_move_to(cr, 70, 300);
  for (double x = 70; x <= 250; x += 2) {
    const double t = (x - 70) / 180;
    cairo_line_to(cr, x, 300 - std::sin(t * 5 * M_PI) * 70 * (1 - t * 0.8));
  }
  cairo_stroke(cr);

  // The notation: two eighth notes joined by a beam.
  cairo_set_source_rgb(cr, 1, 1, 1);
  note_head(cr, 292, 370);
  note_head(cr, 402, 340);
  cairo_set_line_width(cr, 14);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
  cairo_move_to(cr, 327, 362);
  cairo_line_to(cr, 327, 150);
  cairo_move_to(cr, 437, 332);
  cairo_line_to(cr, 437, 120);
  cairo_stroke(cr);
  cairo_move_to(cr, 320, 150);
  cairo_line_to(cr, 444, 120);
  cairo_line_to(cr, 444, 162);
  cairo_line_to(cr, 320, 192);
  cairo_close_path(cr);
  cairo_fill(cr);

  cairo_destroy(cr);
  const auto status = cairo_surface_write_to_png(surface, argv[1]);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "draw_icon: %s\n", cairo_status_to_string(status));
    return 1;
  }
  return 0;
}
