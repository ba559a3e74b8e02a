// Headless controls: window rectangles through parents, the resolution a control
// reports, and parent links that survive controls going away.
#include <gtest/gtest.h>

#include <memory>

#include "platform/vcl/Controls.h"
#include "platform/vcl/Screen.h"

using namespace orbusta;

namespace {

// Restores the screen's resolution whatever a test set.
class ControlsTest : public ::testing::Test {
protected:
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
    parent.SetCurrentPPI(120);
    EXPECT_EQ(child.CurrentPPI(), 120);
    child.SetCurrentPPI(192);
    EXPECT_EQ(child.CurrentPPI(), 192);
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
    EXPECT_EQ(r, Rect(3, 4, 8, 10));

    // Owned controls are deleted by their owner, parents or not.
    TControl owner;
    auto* owned = new TControl(&owner);
    owned->SetParent(&owner);
    EXPECT_EQ(owner.ComponentCount(), 1);

    // No cycles.
    TControl a, b;
    b.SetParent(&a);
    EXPECT_THROW(a.SetParent(&b), EConvertError);
    EXPECT_THROW(a.SetParent(&a), EConvertError);
    EXPECT_EQ(a.Parent(), nullptr);
    a.SetVisible(false);
    EXPECT_FALSE(a.Visible());
}
