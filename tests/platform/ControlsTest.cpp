// Headless controls: window rectangles through parents, the resolution a control
// reports, and parent links that survive controls going away.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/vcl/Controls.h"
#include "platform/vcl/Cursors.h"
#include "platform/vcl/Screen.h"
#include "support/MainLoop.h"

using namespace orbusta;

namespace {

// A control that paints a fill in its colour and counts its paints.
class TPaintedControl : public TCustomControl {
public:
    using TCustomControl::TCustomControl;
    int Paints = 0;
    // Hooks append here in call order, and the tests compare the whole sequence, so an extra or
    // repeated call fails too.
    std::vector<std::string> Log;

protected:
    void Paint() override {
        ++Paints;
        Canvas().Brush().SetColor(clRed);
        // Fills the left half and leaves the right half showing the erase colour, so one paint
        // lets a test check both.
        Canvas().FillRect(Rect(0, 0, Width() / 2, Height()));
    }
    void Click() override {
        Log.push_back("click");
        TCustomControl::Click();
    }
    void MouseEnter() override { Log.push_back("enter"); }
    void MouseLeave() override { Log.push_back("leave"); }
    void DoEnter() override { Log.push_back("focus"); }
    void DoExit() override { Log.push_back("blur"); }
    void CreateWnd() override { Log.push_back("window"); }
    void DestroyWnd() override { Log.push_back("no window"); }
};

// Restores the screen's resolution whatever a test set.
class ControlsTest : public ::testing::Test {
protected:
    // The screen object outlives each test, so a resolution left set would change the results of
    // later ones. Setting 0 brings back the default of 96.
    void TearDown() override { Screen().SetPixelsPerInch(0); }
};

}  // namespace

TEST_F(ControlsTest, WindowRectanglesAddEveryParentsOffset) {
    TControl form;
    form.SetBounds(100, 50, 640, 480);
    TControl panel;
    panel.SetParent(&form);
    panel.SetBounds(10, 20, 300, 200);
    TControl button;
    button.SetParent(&panel);
    button.SetBounds(5, 6, 80, 25);
    EXPECT_EQ(button.BoundsRect(), Rect(5, 6, 85, 31));
    EXPECT_EQ(button.ClientRect(), Rect(0, 0, 80, 25));

    TRect r;
    ASSERT_TRUE(GetWindowRect(button.Handle(), r));
    // Left is 100 + 10 + 5 = 115 and top 50 + 20 + 6 = 76; adding the button's 80 by 25 gives 195
    // and 101.
    EXPECT_EQ(r, Rect(115, 76, 195, 101));
    ASSERT_TRUE(GetWindowRect(form.Handle(), r));
    EXPECT_EQ(r, Rect(100, 50, 740, 530));

    // Moving a parent moves its children on the screen.
    form.SetLeft(0);
    ASSERT_TRUE(GetWindowRect(button.Handle(), r));
    EXPECT_EQ(r.Left, 15);
    // Negative sizes are taken as 0.
    button.SetWidth(-4);
    EXPECT_EQ(button.Width(), 0);
}

TEST_F(ControlsTest, HandlesOfGoneControlsNameNoWindow) {
    THandle handle;
    {
        // The block ends the control's life while its handle value is kept, to be looked up
        // afterwards.
        TControl c;
        c.SetBounds(1, 2, 3, 4);
        handle = c.Handle();
        EXPECT_NE(handle, 0u);
        TControl other;
        EXPECT_NE(other.Handle(), handle);
    }
    TRect r = Rect(9, 9, 9, 9);
    EXPECT_FALSE(GetWindowRect(handle, r));
    EXPECT_FALSE(GetWindowRect(0, r));
    EXPECT_EQ(r, Rect(9, 9, 9, 9)) << "a failed call leaves the rectangle alone";
}

TEST_F(ControlsTest, ResolutionComesFromTheControlItsParentsOrTheScreen) {
    EXPECT_EQ(Screen().PixelsPerInch(), 96);
    TControl parent;
    TControl child;
    child.SetParent(&parent);
    EXPECT_EQ(child.CurrentPPI(), 96);
    Screen().SetPixelsPerInch(144);
    EXPECT_EQ(child.CurrentPPI(), 144);
    // The nearest setting wins: the control's own value, then its parent's, then the screen's.
    parent.SetCurrentPPI(120);
    EXPECT_EQ(child.CurrentPPI(), 120);
    child.SetCurrentPPI(192);
    EXPECT_EQ(child.CurrentPPI(), 192);
    // Zero and negative values count as not set, so the lookup passes both child and parent and
    // reaches the screen's 144.
    child.SetCurrentPPI(0);
    parent.SetCurrentPPI(-5);
    EXPECT_EQ(child.CurrentPPI(), 144);
    Screen().SetPixelsPerInch(0);
    EXPECT_EQ(Screen().PixelsPerInch(), 96) << "never 0";
    EXPECT_EQ(child.CurrentPPI(), 96);
}

TEST_F(ControlsTest, ParentLinksFollowControlsComingAndGoing) {
    TControl parent;
    auto child = std::make_unique<TControl>();
    child->SetParent(&parent);
    ASSERT_EQ(parent.Children().size(), 1u);
    child.reset();
    EXPECT_TRUE(parent.Children().empty()) << "a destroyed child leaves its parent's list";

    TControl orphan;
    {
        TControl gone;
        orphan.SetParent(&gone);
        orphan.SetBounds(3, 4, 5, 6);
    }
    EXPECT_EQ(orphan.Parent(), nullptr) << "a destroyed parent lets go of its children";
    TRect r;
    ASSERT_TRUE(GetWindowRect(orphan.Handle(), r));
    // No parent offset is left in the sum: the right edge is 3 + 5 = 8 and the bottom 4 + 6 = 10.
    EXPECT_EQ(r, Rect(3, 4, 8, 10));

    // Owned controls are deleted by their owner, parents or not.
    TControl owner;
    // Must not be deleted here, because the owner does it. The same object is also the parent, so
    // its teardown has to cope with a child that is linked to it in both ways.
    auto* owned = new TControl(&owner);
    owned->SetParent(&owner);
    EXPECT_EQ(owner.ComponentCount(), 1);

    // No cycles.
    TControl a, b;
    // With b under a, putting a under b would close a loop, and a walk up the parents would never
    // end. A control as its own parent is the shortest such loop. The refused calls must leave the
    // parent link unchanged.
    b.SetParent(&a);
    EXPECT_THROW(a.SetParent(&b), EConvertError);
    EXPECT_THROW(a.SetParent(&a), EConvertError);
    EXPECT_EQ(a.Parent(), nullptr);
    a.SetVisible(false);
    EXPECT_FALSE(a.Visible());
}

// ---- windows and painting -------------------------------------------------------------

TEST_F(ControlsTest, WindowsComeWithAParentThatHasOne) {
    TWinControl form;
    TPaintedControl child;
    child.SetParent(&form);
    EXPECT_FALSE(child.HandleAllocated()) << "the form has no window yet";
    // Creating the form's window also creates those of the children already attached, while a
    // child attached later gets its window at once.
    form.HandleNeeded();
    EXPECT_TRUE(child.HandleAllocated());
    TPaintedControl late;
    late.SetParent(&form);
    EXPECT_TRUE(late.HandleAllocated());
    late.SetParent(nullptr);
    EXPECT_FALSE(late.HandleAllocated()) << "leaving the parent destroys the window";
    // Takes the children's windows down as well, but the controls themselves stay alive and
    // attached.
    form.DestroyHandle();
    EXPECT_FALSE(child.HandleAllocated());
    // Exactly one creation and one destruction: neither step may be repeated for the same window.
    EXPECT_EQ(child.Log, (std::vector<std::string>{"window", "no window"}));
}

TEST_F(ControlsTest, InvalidationsPaintOnceFromTheMainLoop) {
    TWinControl form;
    form.SetBounds(0, 0, 200, 100);
    form.HandleNeeded();
    TPaintedControl c;
    c.SetParent(&form);
    c.SetBounds(0, 0, 40, 20);
    c.SetColor(clBlue);
    // Waits until the first paint is done and nothing is pending. Otherwise a leftover paint could
    // add to the count that the next checks start from.
    ASSERT_TRUE(test::PumpUntil([&] { return c.Paints > 0 && IsRectEmpty(c.UpdateRect()); }));
    const int paints = c.Paints;
    c.Invalidate();
    c.InvalidateRect(Rect(2, 2, 5, 5), false);
    c.Invalidate();
    EXPECT_EQ(c.Paints, paints) << "nothing paints before the loop runs";
    ASSERT_TRUE(test::PumpUntil([&] { return c.Paints > paints; }));
    EXPECT_EQ(c.Paints, paints + 1) << "three invalidations, one paint";
    EXPECT_EQ(c.Surface().Width(), 40);
    // The control is 40 wide, so Paint fills x from 0 to 19 red; x = 5 lies inside that and x = 30
    // in the erased part.
    EXPECT_EQ(c.Canvas().Pixels(5, 5), clRed);
    EXPECT_EQ(c.Canvas().Pixels(30, 5), clBlue) << "the erase fills with the colour";

    // Repaint paints now; a hidden control is not painted; a region outside paints nothing.
    c.Repaint();
    EXPECT_EQ(c.Paints, paints + 2);
    c.SetVisible(false);
    c.Repaint();
    EXPECT_EQ(c.Paints, paints + 2);
    c.SetVisible(true);
    // Paints whatever became pending when the control was shown again, so that the region checks
    // below start from an empty update rectangle.
    c.Update();
    // The control covers 40 by 20, so this rectangle does not touch it and must leave nothing
    // pending.
    c.InvalidateRect(Rect(100, 100, 120, 120), true);
    EXPECT_TRUE(IsRectEmpty(c.UpdateRect()));
    c.InvalidateRect(Rect(-5, -5, 10, 8), false);
    EXPECT_EQ(c.UpdateRect(), Rect(0, 0, 10, 8)) << "clipped to the client area";
    c.Update();
    EXPECT_EQ(c.LastPaintRect(), Rect(0, 0, 10, 8));
}

TEST_F(ControlsTest, AControlFreedWithAPaintPendingLeavesTheQueue) {
    TWinControl form;
    form.HandleNeeded();
    auto c = std::make_unique<TPaintedControl>();
    c->SetParent(&form);
    c->SetBounds(0, 0, 10, 10);
    c->Invalidate();
    c.reset();
    // A second control waits for its paint in the same loop. Its paint shows that the loop still
    // works after the first control was destroyed with its request outstanding.
    TPaintedControl other;
    other.SetParent(&form);
    other.SetBounds(0, 0, 10, 10);
    EXPECT_TRUE(test::PumpUntil([&] { return other.Paints > 0; }));
}

TEST_F(ControlsTest, ClientAlignedChildrenAndParentColoursFollowTheParent) {
    TWinControl form;
    form.SetBounds(0, 0, 300, 200);
    TPaintedControl c;
    c.SetParent(&form);
    // Takes the parent's whole client area at once, not just at the parent's next resize.
    c.SetAlign(alClient);
    EXPECT_EQ(c.BoundsRect(), Rect(0, 0, 300, 200));
    form.SetBounds(0, 0, 320, 240);
    EXPECT_EQ(c.BoundsRect(), Rect(0, 0, 320, 240));
    int resized = 0;
    // Attached after the earlier size changes, so it counts just the one caused by the new form
    // width.
    c.OnResize = [&](TObject*) { ++resized; };
    form.SetWidth(100);
    EXPECT_EQ(resized, 1);
    EXPECT_EQ(c.Surface().Width(), 100) << "the canvas keeps the control's size";

    // While this is set the control takes over the form's colour. Setting a colour of its own
    // switches it off, which is why the form's later aqua does not arrive.
    c.SetParentColor(true);
    form.SetColor(clYellow);
    EXPECT_EQ(c.Color(), clYellow);
    c.SetColor(clGreen);
    EXPECT_FALSE(c.ParentColor());
    form.SetColor(clAqua);
    EXPECT_EQ(c.Color(), clGreen);
}

// ---- injected input -------------------------------------------------------------------

TEST_F(ControlsTest, MouseInputEntersClicksAndLeaves) {
    TPaintedControl c;
    c.SetBounds(0, 0, 50, 40);
    // Collects what the event handlers see, while the control's Log collects calls of its virtual
    // hooks; the two sequences are compared separately.
    std::vector<std::string> events;
    c.OnMouseDown = [&](TObject*, TMouseButton B, TShiftState S, int32_t X, int32_t Y) {
        // The button is written as its number, so a left double click at 5,6 gives "down 0 double
        // 5,6".
        events.push_back("down " + std::to_string(B) + (S.Contains(ssDouble) ? " double " : " ") + std::to_string(X) +
                         "," + std::to_string(Y));
    };
    c.OnMouseUp = [&](TObject*, TMouseButton, TShiftState, int32_t, int32_t) { events.push_back("up"); };
    c.OnMouseMove = [&](TObject*, TShiftState, int32_t X, int32_t) { events.push_back("move " + std::to_string(X)); };
    c.OnDblClick = [&](TObject*) { events.push_back("dblclick"); };
    // The first move also enters the control: the log gets "enter" ahead of any click, though no
    // separate enter call is made.
    c.SendMouseMove({}, 3, 4);
    c.SendMouseDown(mbLeft, {ssLeft}, 10, 10);
    c.SendMouseUp(mbLeft, {}, 12, 12);  // inside: a click
    c.SendMouseDown(mbLeft, {ssLeft}, 10, 10);
    c.SendMouseUp(mbLeft, {}, 80, 12);  // released outside: no click
    c.SendMouseDown(mbRight, {ssRight}, 1, 1);
    c.SendMouseUp(mbRight, {}, 1, 1);  // the right button does not click
    // A double click arrives as a button press marked ssDouble, followed by the double-click
    // event. It adds no "up" and no "click".
    c.SendDblClick({}, 5, 6);
    c.SendMouseLeave();
    c.SendMouseLeave();  // once only
    EXPECT_EQ(events, (std::vector<std::string>{"move 3", "down 0 10,10", "up", "down 0 10,10", "up", "down 1 1,1",
                                                "up", "down 0 double 5,6", "dblclick"}));
    // Three presses were released, but just the left one released inside counts as a click, and
    // the second leave adds nothing.
    EXPECT_EQ(c.Log, (std::vector<std::string>{"enter", "click", "leave"}));
    EXPECT_FALSE(c.MouseInClient());

    c.SetEnabled(false);
    c.SendMouseDown(mbLeft, {}, 1, 1);
    EXPECT_EQ(events.size(), 9u) << "a disabled control takes no input";
}

TEST_F(ControlsTest, WheelKeysAndFocusReachTheirHandlers) {
    TPaintedControl c;
    std::vector<std::string> seen;
    c.OnMouseWheelDown = [&](TObject*, TShiftState, TPoint, bool& H) {
        seen.push_back("wheel down");
        H = true;
    };
    // This general event is asked first and takes just amounts above 500. A single notch is left
    // to the handler for its direction: down has one, up has none, so the upward notch is reported
    // as not taken.
    c.OnMouseWheel = [&](TObject*, TShiftState, int32_t D, TPoint, bool& H) { H = D > 500; };
    EXPECT_TRUE(c.SendMouseWheel({}, -WHEEL_DELTA, Point(1, 1)));
    EXPECT_FALSE(c.SendMouseWheel({}, WHEEL_DELTA, Point(1, 1))) << "nobody takes the wheel up";
    EXPECT_TRUE(c.SendMouseWheel({}, 600, Point(1, 1))) << "taken by the wheel event itself";
    EXPECT_EQ(seen, (std::vector<std::string>{"wheel down"}));

    // The key is passed by reference, so writing 0 tells the sender that it has been used up.
    c.OnKeyDown = [](TObject*, uint16_t& Key, TShiftState S) {
        if (Key == VK_LEFT && S.Contains(ssShift)) Key = 0;
    };
    uint16_t key = VK_LEFT;
    c.SendKeyDown(key, {ssShift});
    EXPECT_EQ(key, 0) << "a handler may swallow the key";
    char ch = 'a';
    c.OnKeyPress = [](TObject*, char& K) { K = 'b'; };
    c.SendKeyPress(ch);
    EXPECT_EQ(ch, 'b');

    TPaintedControl other;
    c.SetFocus();
    // Focus belongs to one control at a time: giving it to the second takes it from the first,
    // which logs "blur".
    other.SetFocus();
    EXPECT_TRUE(other.Focused());
    EXPECT_FALSE(c.Focused());
    EXPECT_EQ(c.Log, (std::vector<std::string>{"focus", "blur"}));
    EXPECT_EQ(other.Log, (std::vector<std::string>{"focus"}));
}

TEST_F(ControlsTest, TheCursorTableKnowsStandardAndRegisteredCursors) {
    // This is a reference to a shared table, and the cursor added below is not removed again. The
    // number 4242 has to stay unregistered for the unknown-cursor check to hold.
    TCursorTable& table = ScreenCursors();
    EXPECT_TRUE(table.HasCursor(crHandPoint));
    EXPECT_EQ(table.Cursor(crHandPoint).Name, "hand-point");
    EXPECT_FALSE(table.HasCursor(4242));
    EXPECT_EQ(table.Cursor(4242).Name, "default") << "an unknown cursor is the default one";
    auto picture = std::make_shared<TBitmap>(16, 16);
    table.SetCursor(4243, {"test-cursor", picture, Point(3, 4)});
    // Comparing addresses shows that the table shares the bitmap and does not copy it.
    EXPECT_EQ(table.Cursor(4243).Picture.get(), picture.get());
    EXPECT_EQ(table.Cursor(4243).HotSpot, Point(3, 4));
    TPaintedControl c;
    EXPECT_EQ(c.Cursor(), crDefault);
    // The control stores just the number; name, picture and hot spot are looked up in the table.
    c.SetCursor(4243);
    EXPECT_EQ(table.Cursor(c.Cursor()).Name, "test-cursor");
}
