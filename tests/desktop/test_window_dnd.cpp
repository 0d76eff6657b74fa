// Drag and drop of outside files: the host's drag functions and the page
// view's drag signals, with the events they give. A real drag from another
// application cannot be driven here; the drop's data is handed to the host's
// drop function directly.
#include "test_window_support.h"

using kstest::EventLog;
using kstest::pumpUntil;

namespace {

struct DragFixture {
    kswin::Host host;
    EventLog log;
    DragFixture() { log.attach(host); }
    std::vector<std::string> texts() const { return log.texts; }
};

const std::string kOn = R"({"active":true,"type":"drag.state"})";
const std::string kOff = R"({"active":false,"type":"drag.state"})";
std::string over(int x, int y) {
    return R"({"type":"drag.over","x":)" + std::to_string(x) + R"(,"y":)" + std::to_string(y) + "}";
}

}  // namespace

TEST(DragAndDrop, EnterMoveAndLeave) {
    DragFixture f;
    f.host.handleDragMotion(10, 20);
    f.host.handleDragMotion(10, 20);  // same position: nothing new
    f.host.handleDragMotion(11, 20);
    f.host.handleDragLeave();
    f.host.handleDragLeave();  // already ended
    EXPECT_EQ(f.texts(), (std::vector<std::string>{kOn, over(10, 20), over(11, 20), kOff}));
    EXPECT_FALSE(f.host.dragActive);
    // The position is kept after a leave: entering there again is no move.
    f.host.handleDragMotion(11, 20);
    EXPECT_EQ(f.texts().size(), 5u);
    EXPECT_EQ(f.texts().back(), kOn);
}

TEST(DragAndDrop, ADropAfterGtksLeaveGivesOneEndThenTheFiles) {
    DragFixture f;
    f.host.handleDragMotion(5, 6);
    // GTK's order on a drop: "drag-leave", then "drag-drop", later the data.
    f.host.deferDragLeave();
    f.host.cancelDeferredDragLeave();
    f.host.handleDragMotion(7, 8);
    ASSERT_TRUE(kstest::pumpPosted());
    f.host.handleDrop({"/home/u/a.txt", "/home/u/odd\\name.txt"});
    ASSERT_TRUE(kstest::pumpPosted());
    EXPECT_EQ(f.texts(),
              (std::vector<std::string>{
                  kOn, over(5, 6), over(7, 8), kOff,
                  R"({"paths":["/home/u/a.txt","/home/u/odd/name.txt"],"type":"files.dropped","x":7,"y":8})"}));
    EXPECT_EQ(f.host.dragX, -1);
    EXPECT_EQ(f.host.dragY, -1);
    // A new drag entering at the drop point reports its position again.
    f.host.handleDragMotion(7, 8);
    EXPECT_EQ(f.texts().back(), over(7, 8));
}

TEST(DragAndDrop, ALeaveWithoutADropIsReportedOnce) {
    DragFixture f;
    f.host.handleDragMotion(1, 2);
    f.host.deferDragLeave();
    f.host.deferDragLeave();
    EXPECT_EQ(f.texts().size(), 2u);  // not yet
    ASSERT_TRUE(pumpUntil([&] { return f.texts().size() == 3; }));
    ASSERT_TRUE(kstest::pumpPosted());
    EXPECT_EQ(f.texts(), (std::vector<std::string>{kOn, over(1, 2), kOff}));

    // A drag that left and came back before the report ends and starts again.
    f.host.handleDragMotion(1, 2);
    f.host.deferDragLeave();
    f.host.handleDragMotion(3, 4);
    ASSERT_TRUE(kstest::pumpPosted());
    EXPECT_EQ(f.texts(), (std::vector<std::string>{kOn, over(1, 2), kOff, kOn, kOff, kOn, over(3, 4)}));
}

TEST(DragAndDrop, WithoutADropCallbackTheFilesGoToOpenPaths) {
    kswin::Host host;
    std::vector<std::string> opened;
    std::vector<bool> states;
    host.onOpenPaths = [&](const std::vector<std::string>& p) { opened = p; };
    host.onDragActive = [&](bool a) { states.push_back(a); };
    host.handleDragMotion(3, 3);
    host.handleDrop({"/x/one", "/y/two"});
    EXPECT_EQ(opened, (std::vector<std::string>{"/x/one", "/y/two"}));
    EXPECT_EQ(states, (std::vector<bool>{true, false}));
    // With neither callback, a drop only ends the drag.
    kswin::Host bare;
    bare.handleDragMotion(1, 1);
    bare.handleDrop({"/z"});
    EXPECT_FALSE(bare.dragActive);
}

TEST(DragAndDrop, DestroyingTheHostCancelsAPendingLeave) {
    int calls = 0;
    {
        kswin::Host host;
        host.onDragActive = [&](bool) { ++calls; };
        host.handleDragMotion(1, 1);
        host.deferDragLeave();
    }
    ASSERT_TRUE(kstest::pumpPosted());
    EXPECT_EQ(calls, 1);
}

namespace {

// A drag context offering the given targets, as one coming from another
// application (no source widget in this process).
GdkDragContext* outsideDrag(kswin::Host& host, std::initializer_list<const char*> targets) {
    GList* list = nullptr;
    for (const char* t : targets) list = g_list_append(list, GDK_ATOM_TO_POINTER(gdk_atom_intern(t, FALSE)));
    GdkDragContext* context = gdk_drag_begin(gtk_widget_get_window(GTK_WIDGET(host.view)), list);
    g_list_free(list);
    return context;
}

}  // namespace

TEST(DragAndDrop, PageViewSignalsOfAnOutsideFileDrag) {
    KS_REQUIRE_DISPLAY();
    DragFixture f;
    std::string err;
    ASSERT_TRUE(f.host.create(kstest::hostOptions("about:blank"), err)) << err;
    GtkWidget* view = GTK_WIDGET(f.host.view);
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(view) != FALSE; }));

    // Text only: left to WebKit, no events.
    GdkDragContext* text = outsideDrag(f.host, {"text/plain"});
    ASSERT_NE(text, nullptr);
    gboolean handled = FALSE;
    g_signal_emit_by_name(view, "drag-motion", text, 30, 40, GDK_CURRENT_TIME, &handled);
    g_signal_emit_by_name(view, "drag-leave", text, GDK_CURRENT_TIME);
    ASSERT_TRUE(kstest::pumpPosted());
    EXPECT_TRUE(f.texts().empty());
    g_object_unref(text);

    GdkDragContext* files = outsideDrag(f.host, {"text/plain", "text/uri-list"});
    ASSERT_NE(files, nullptr);
    handled = FALSE;
    g_signal_emit_by_name(view, "drag-motion", files, 30, 40, GDK_CURRENT_TIME, &handled);
    EXPECT_TRUE(handled);
    g_signal_emit_by_name(view, "drag-motion", files, 30, 40, GDK_CURRENT_TIME, &handled);
    EXPECT_EQ(f.texts(), (std::vector<std::string>{kOn, over(30, 40)}));

    // GTK's drop: a leave first, then the drop at its point.
    g_signal_emit_by_name(view, "drag-leave", files, GDK_CURRENT_TIME);
    handled = FALSE;
    g_signal_emit_by_name(view, "drag-drop", files, 31, 41, GDK_CURRENT_TIME, &handled);
    EXPECT_TRUE(handled);
    ASSERT_TRUE(kstest::pumpPosted());
    ASSERT_GE(f.texts().size(), 3u);
    EXPECT_EQ(f.texts()[2], over(31, 41));
    // No data can come from this fake source, so it ends as a failed drop
    // or not at all; never with a flicker of the drag state.
    f.host.handleDrop({"/tmp/dropped.txt"});
    std::vector<std::string> want = {kOn, over(30, 40), over(31, 41), kOff,
                                     R"({"paths":["/tmp/dropped.txt"],"type":"files.dropped","x":31,"y":41})"};
    EXPECT_EQ(f.texts(), want);
    g_object_unref(files);
}
