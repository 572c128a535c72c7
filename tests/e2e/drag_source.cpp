// drag_source --to X Y [--leave] FILE...: drags FILE... from a small window of its own to the screen
// point (X, Y) with the X server's test extension, as a person with a mouse would, then releases
// there (a drop) or, with --leave, comes back and releases over its own window. For the window's
// drag-and-drop tests under Xvfb.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Plan {
  int to_x = 0;
  int to_y = 0;
  bool leave = false;
  std::vector<std::string> uris;
  int from_x = 0;
  int from_y = 0;
  std::vector<std::pair<int, int>> path;  // pointer positions, one per step
  std::size_t step = 0;
};

constexpr int ORIGIN_X = 1300;
constexpr int ORIGIN_Y = 900;
constexpr int SIZE = 120;

void move(int x, int y) {
  Display* display = gdk_x11_get_default_xdisplay();
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XFlush(display);
}

void button(bool down) {
  Display* display = gdk_x11_get_default_xdisplay();
  XTestFakeButtonEvent(display, 1, down ? True : False, CurrentTime);
  XFlush(display);
}

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer user) {
  auto* plan = static_cast<Plan*>(user);
  std::vector<gchar*> uris;
  for (auto& u : plan->uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(data, uris.data());
}

gboolean next_step(gpointer user) {
  auto* plan = static_cast<Plan*>(user);
  if (plan->step == 0) {
    move(plan->from_x, plan->from_y);
  } else if (plan->step == 1) {
    button(true);
  } else if (plan->step - 2 < plan->path.size()) {
    const auto [x, y] = plan->path[plan->step - 2];
    move(x, y);
  } else if (plan->step - 2 == plan->path.size()) {
    button(false);
  } else if (plan->step - 2 > plan->path.size() + 25) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  ++plan->step;
  return G_SOURCE_CONTINUE;
}

void add_line(Plan& plan, int x0, int y0, int x1, int y1, int steps) {
  for (int i = 1; i <= steps; ++i)
    plan.path.push_back({x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps});
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("x11");
  gtk_init(&argc, &argv);
  Plan plan;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--to") == 0 && i + 2 < argc) {
      plan.to_x = std::atoi(argv[++i]);
      plan.to_y = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--leave") == 0) {
      plan.leave = true;
    } else {
      gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
      if (uri) plan.uris.push_back(uri);
      g_free(uri);
    }
  }
  plan.from_x = ORIGIN_X + SIZE / 2;
  plan.from_y = ORIGIN_Y + SIZE / 2;
  // Past the drag threshold first, then across to the target, a short hover there, and for --leave
  // back home again.
  add_line(plan, plan.from_x, plan.from_y, plan.from_x - 30, plan.from_y - 30, 3);
  add_line(plan, plan.from_x - 30, plan.from_y - 30, plan.to_x, plan.to_y, 20);
  add_line(plan, plan.to_x, plan.to_y, plan.to_x + 20, plan.to_y + 10, 6);
  if (plan.leave) add_line(plan, plan.to_x + 20, plan.to_y + 10, plan.from_x, plan.from_y, 20);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_POPUP);
  gtk_window_move(GTK_WINDOW(window), ORIGIN_X, ORIGIN_Y);
  gtk_window_set_default_size(GTK_WINDOW(window), SIZE, SIZE);
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), box);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get", G_CALLBACK(on_drag_data_get), &plan);
  gtk_widget_show_all(window);
  g_timeout_add(
      300,
      [](gpointer user) -> gboolean {
        g_timeout_add(30, next_step, user);
        return G_SOURCE_REMOVE;
      },
      &plan);
  // Never hang a test: give up after ten seconds.
  g_timeout_add(
      10000,
      [](gpointer) -> gboolean {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return 0;
}
