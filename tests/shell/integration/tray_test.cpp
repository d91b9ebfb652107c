// The tray's GTK side: real menus, real entries and a real indicator in the private desktop.
#include "shell/gtk/tray_gtk.hpp"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/shell/menu_items.hpp"

#include "tests/support/log_capture.hpp"

namespace tarnix {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Item = MenuItem;

// The icons go under XDG_RUNTIME_DIR. When it is unset, the test fails but still gets a path, one
// that should not exist, so its callers never build a path from null.
std::filesystem::path icon_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  EXPECT_NE(runtime, nullptr);
  return std::filesystem::path(runtime != nullptr ? runtime : "/nonexistent") / "tarnix" / "icons";
}

// Runs every pending main-loop event without blocking and stops once none is left, so work the
// tray queued is done before its widgets or view are read.
void pump() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The caller owns the list that gtk_container_get_children returns, but not the widgets in it, so
// only the list is freed.
std::vector<GtkWidget*> children(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* list = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = list; l != nullptr; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(list);
  return out;
}

// "kind label sensitive=… active=… id=…" of one entry, as the user and the handler see it.
std::string describe(GtkWidget* item) {
  // Entries built from text carry no id. An id that menu_id_from_text does not read as a command
  // is left out too, so only command entries print "id=".
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), MENU_ENTRY_ID_KEY));
  std::string kind = "plain";
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) kind = "separator";
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    kind = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)) ? "checked" : "unchecked";
  }
  // The checks run in order and the last match stays, so an item with a submenu reads "submenu"
  // whatever kind was set above it.
  if (gtk_menu_item_get_submenu(GTK_MENU_ITEM(item)) != nullptr) kind = "submenu";
  const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(item));
  const bool command = id != nullptr && menu_id_from_text(id).has_value();
  return kind + " '" + (label != nullptr ? label : "") + "'" +
         (gtk_widget_get_sensitive(item) ? " enabled" : " disabled") +
         (gtk_widget_get_visible(item) ? "" : " hidden") + (command ? std::string(" id=") + id : "");
}

std::vector<std::string> describe_all(GtkWidget* menu) {
  std::vector<std::string> out;
  for (GtkWidget* item : children(menu)) out.push_back(describe(item));
  return out;
}

using testing::command;
using testing::text;
// Puts the arguments in the order checked, enabled, id, label, so the menus below read left to
// right like the entries they describe.
MenuItem check(bool checked, bool enabled, const std::string& id, std::string label) {
  return testing::check(checked, id, std::move(label), enabled);
}

// Every kind of entry appears once: a status text line, a separator, a disabled command, checked
// and unchecked checks, and a submenu that holds a disabled check. The tests pick entries by these
// positions, with the submenu at index 5.
TrayMenu sample_menu() {
  TrayMenu menu;
  menu.tooltip = "Velmora: ready";
  menu.icon_state = 1;
  menu.items = {
      text("Signed in as Ana"),
      MenuItem{Item::Separator{}},
      command(false, "stop", "Stop listening"),
      check(true, true, "screen", "Share the call's window"),
      check(false, true, "auto", "Listen automatically"),
      MenuItem{Item::Submenu{true,
                             "Language",
                             {text("Choose one"), check(true, true, "lang:en", "English"),
                              check(false, false, "lang:es", "Espa\u00f1ol")}}},
      command(true, "quit", "Quit"),
  };
  return menu;
}

// Installs a click handler for as long as it lives and removes it on destruction, so clicks in one
// test never reach a handler left by another.
struct Clicks {
  Clicks() {
    set_menu_handler([this](std::string_view id) { ids.emplace_back(id); });
  }
  ~Clicks() { set_menu_handler(nullptr); }
  std::vector<std::string> ids;
};

TEST(GtkTray, BuildsEntriesWithLabelsStatesAndIds) {
  Clicks clicks;
  auto native = make_gtk_tray_native(icon_folder());
  Result<NativeMenuBuild> build = make_native_menu(*native, sample_menu().items);
  ASSERT_TRUE(build.ok()) << build.error().to_string();
  GtkWidget* menu = gtk_menu_widget(*build.value().menu);
  ASSERT_TRUE(GTK_IS_MENU(menu));

  // Text lines and the disabled stop command come out disabled, while the separator stays enabled.
  // Only command entries show an id, and the submenu shows none.
  EXPECT_THAT(describe_all(menu), ElementsAre("plain 'Signed in as Ana' disabled", "separator '' enabled",
                                              "plain 'Stop listening' disabled id=stop",
                                              "checked 'Share the call's window' enabled id=screen",
                                              "unchecked 'Listen automatically' enabled id=auto",
                                              "submenu 'Language' enabled", "plain 'Quit' enabled id=quit"));
  GtkWidget* language = gtk_menu_item_get_submenu(GTK_MENU_ITEM(children(menu)[5]));
  EXPECT_THAT(describe_all(language),
              ElementsAre("plain 'Choose one' disabled", "checked 'English' enabled id=lang:en",
                          "unchecked 'Espa\u00f1ol' disabled id=lang:es"));

  // Only the status text line is kept as a text entry, so its label can later change in place
  // without a new menu.
  ASSERT_EQ(build.value().text_entries.size(), 1u);
  EXPECT_EQ(gtk_entry_widget(*build.value().text_entries[0]), children(menu)[0]);
  // Checking an entry while building it is no click.
  EXPECT_THAT(clicks.ids, IsEmpty());
}

TEST(GtkTray, ActivatingAnEntryReachesTheAppAsItsCommand) {
  auto native = make_gtk_tray_native(icon_folder());
  Result<NativeMenuBuild> build = make_native_menu(*native, sample_menu().items);
  ASSERT_TRUE(build.ok()) << build.error().to_string();
  const std::vector<GtkWidget*> items = children(gtk_menu_widget(*build.value().menu));

  auto channel = unbounded_channel<CoreEvent>();
  // The context sends on this channel, so each command that on_menu_event forwards can be read
  // back from the receiver in click order.
  MenuEventContext context{[](UiEvent) {}, std::move(channel.sender)};
  std::vector<std::string> ids;
  set_menu_handler([&](std::string_view id) {
    ids.emplace_back(id);
    on_menu_event(context, id);
  });
  gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));  // the screen check
  gtk_menu_item_activate(GTK_MENU_ITEM(items[4]));  // the auto-listen check
  gtk_menu_item_activate(GTK_MENU_ITEM(items[6]));  // Quit
  gtk_menu_item_activate(GTK_MENU_ITEM(items[5]));  // a submenu opens; it is no command
  set_menu_handler(nullptr);

  EXPECT_THAT(ids, ElementsAre("screen", "auto", "quit"));
  // The menu model, not the click, decides what is checked: the app answers with a new menu.
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[3])));
  EXPECT_FALSE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(items[4])));
  // There is one event for each command click, in the order of the clicks. The fourth try_receive
  // finds nothing, which shows that opening the submenu sent no command.
  Recv<CoreEvent> first = channel.receiver.try_receive();
  Recv<CoreEvent> second = channel.receiver.try_receive();
  Recv<CoreEvent> third = channel.receiver.try_receive();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(std::get<CoreEvent::MenuClicked>(first.item->kind).id, MenuId{MenuId::Screen{}});
  EXPECT_EQ(std::get<CoreEvent::MenuClicked>(second.item->kind).id, MenuId{MenuId::Auto{}});
  EXPECT_EQ(std::get<CoreEvent::MenuClicked>(third.item->kind).id, MenuId{MenuId::Quit{}});
  EXPECT_FALSE(channel.receiver.try_receive());
}

// lstat does not follow links, so a link to a folder fails the check. The permission bits must be
// exactly 0700, meaning only the owner can read, write or enter.
bool is_private_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & 0777) == 0700;
}

// The picture the indicator names, read back from its file.
IconPicture shown_picture(const GtkTrayView& view) {
  IconPicture picture{};
  const std::string& path = view.icon_name;  // the picture's whole path
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path.c_str(), &error);
  EXPECT_NE(pixbuf, nullptr) << path << ": " << (error != nullptr ? error->message : "");
  if (error != nullptr) g_error_free(error);
  if (pixbuf == nullptr) return picture;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(pixbuf), 32);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Each row starts at y * stride in the pixbuf but at y * SIZE * 4 in the picture. Only SIZE * 4
  // bytes (RGBA) are copied from each row, which skips any padding that rowstride adds at the
  // row's end.
  for (std::size_t y = 0; y < SIZE; ++y) {
    for (std::size_t x = 0; x < SIZE * 4; ++x) picture[y * SIZE * 4 + x] = pixels[y * stride + x];
  }
  g_object_unref(pixbuf);
  return picture;
}

TEST(GtkTray, TheIndicatorShowsTheStatePictureAndTooltipAndFollowsUpdates) {
  testing::LogCapture logs;
  Result<TrayIconState> made = make_tray_icon(make_gtk_tray_native(icon_folder()), startup_tray_menu());
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  TrayIconState tray = std::move(made.value());
  // The indicator's state is read only after the main loop has run what make_tray_icon queued.
  pump();
  GtkTrayView view = gtk_tray_view(*tray.icon);
  EXPECT_TRUE(view.active);
  EXPECT_EQ(view.title, "Velmora");
  EXPECT_EQ(view.tooltip, "Velmora");
  EXPECT_EQ(std::filesystem::path(view.icon_name).parent_path(), icon_folder());
  // The theme path stays empty because icon_name already holds the picture's whole file path, so
  // no theme lookup is needed.
  EXPECT_EQ(view.icon_theme_path, "");
  EXPECT_TRUE(is_private_folder(icon_folder()));
  EXPECT_TRUE(shown_picture(view) == draw_status_icon(0));
  ASSERT_TRUE(GTK_IS_MENU(view.menu));
  EXPECT_THAT(describe_all(view.menu), ElementsAre("plain 'Starting\u2026' disabled", "separator '' enabled",
                                                   "plain 'Quit' enabled id=quit"));

  TrayMenu next = startup_tray_menu();
  next.icon_state = 3;
  // A 200-character tooltip is cut to 127 characters, and the same cut string becomes the title.
  next.tooltip = std::string(200, 'v');
  update_tray(tray, next);
  pump();
  // The first name is kept before the view is read again: each new picture gets a file path of its
  // own instead of the first file being rewritten.
  const std::string first_icon = view.icon_name;
  view = gtk_tray_view(*tray.icon);
  EXPECT_NE(view.icon_name, first_icon);
  EXPECT_TRUE(shown_picture(view) == draw_status_icon(3));
  EXPECT_EQ(view.title, std::string(127, 'v'));
  EXPECT_EQ(view.tooltip, std::string(127, 'v'));
  // Neither building the icon nor updating it, including the cut tooltip, logs anything.
  EXPECT_THAT(logs.said(), IsEmpty());
}

TEST(GtkTray, StatusLinesChangeInPlaceAndANewShapeGetsANewMenu) {
  Result<TrayIconState> made = make_tray_icon(make_gtk_tray_native(icon_folder()), sample_menu());
  ASSERT_TRUE(made.ok()) << made.error().to_string();
  TrayIconState tray = std::move(made.value());
  GtkWidget* menu = gtk_tray_view(*tray.icon).menu;
  ASSERT_TRUE(GTK_IS_MENU(menu));
  GtkWidget* status_line = children(menu)[0];

  TrayMenu next = sample_menu();
  // When only a text line's label changes, the menu keeps its shape, so the same menu and the same
  // entry widget stay and only the label changes.
  next.items[0] = text("Listening to Zoom 0:01");
  update_tray(tray, next);
  EXPECT_EQ(gtk_tray_view(*tray.icon).menu, menu);
  EXPECT_EQ(children(menu)[0], status_line);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(status_line)), "Listening to Zoom 0:01");

  // Dropping the last item changes the menu's shape, so a new menu of six entries is built, and it
  // carries the latest status line.
  next.items.pop_back();
  update_tray(tray, next);
  GtkWidget* rebuilt = gtk_tray_view(*tray.icon).menu;
  EXPECT_NE(rebuilt, menu);
  EXPECT_EQ(children(rebuilt).size(), 6u);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(children(rebuilt)[0])), "Listening to Zoom 0:01");
}

TEST(GtkTray, AnIconFolderThatCannotBeMadeFailsTheIcon) {
  const std::filesystem::path blocker = icon_folder().parent_path() / "not-a-folder";
  std::filesystem::create_directories(blocker.parent_path());
  // The parent is made first, so only this plain file, standing where a folder is needed, stops
  // blocker/icons from being created. The error then names the file.
  std::ofstream(blocker) << "x";
  Result<TrayIconState> made = make_tray_icon(make_gtk_tray_native(blocker / "icons"), startup_tray_menu());
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().to_string(), ::testing::HasSubstr("not-a-folder"));
}

}  // namespace
}  // namespace tarnix
