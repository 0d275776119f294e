/*
 * Checks the routines that place controls within a client area or relative to another control,
 * with sizes in twips. Each test builds plain Control values, passes pointers to them and reads
 * the changed coordinates back, so no window is needed. Later calls in a test start from the
 * positions that earlier ones left, so their order matters.
 */
#include "app/Layout.h"

#include <gtest/gtest.h>

using Layout::ClientArea;
using Layout::Control;

namespace {

Control sized(float width, float height) { return Control{0, 0, width, height}; }

}

// With one control there is no gap to add: (5000 - 300) / 2 = 2350 and (7875 - 1000) / 2 = 3437.5.
// Aligning to the first control changes nothing, as it is the first itself.
TEST(Layout, OneElementListIsOnlyCentred)
{
    Control c{500, 700, 1000, 300};
    Layout::CenterControlsVertical(ClientArea{7875, 5000}, 100, true, {&c});
    EXPECT_FLOAT_EQ(c.Top, 2350);
    EXPECT_FLOAT_EQ(c.Left, 500);
    Layout::CenterControlsHorizontal(ClientArea{7875, 5000}, 300, true, {&c});
    EXPECT_FLOAT_EQ(c.Left, 3437.5f);
    EXPECT_FLOAT_EQ(c.Top, 2350);
}

TEST(Layout, RelativeVerticalPlacements)
{
    const Control box{0, 1000, 4200, 285};
    Control label = sized(1140, 195);
    Layout::CenterControlRelativeVertical(&label, &box);
    // Centred within the box: (285 - 195) / 2 = 45.
    EXPECT_FLOAT_EQ(label.Top - box.Top, 45);

    const Control list{0, 2000, 4200, 1815};
    Control button = sized(1275, 315);
    Layout::CenterControlRelativeVerticalTop(&button, &list);
    // This variant lines up the bottom edges: 1815 - 315 = 1500.
    EXPECT_FLOAT_EQ(button.Top - list.Top, 1500);

    Layout::CenterControlRelativeVerticalPos(&button, &list, -400);
    // The offset is added to the centred place, 750 below the list's top, so a negative one moves
    // the button up.
    EXPECT_FLOAT_EQ(button.Top, 2000 + 750 - 400);
    Layout::CenterControlRelativeVerticalAlto(&button, &list);
    EXPECT_FLOAT_EQ(button.Top, 2000);
}

TEST(Layout, NineControlColumnIsCentredInTheClientHeight)
{
    // The heights add up to 3945, and eight gaps of 100 bring the column to 4745, the figure used
    // below.
    const float heights[] = {285, 285, 285, 300, 285, 300, 1815, 195, 195};
    Control column[9];
    Layout::ControlList list;
    for (int i = 0; i < 9; ++i) {
        column[i] = Control{100.0f * static_cast<float>(i), 0, 4200, heights[i]};
        list.append(&column[i]);
    }
    const float clientHeight = 5310;
    Layout::CenterControlsVertical(ClientArea{7875, clientHeight}, 100, false, list);
    EXPECT_FLOAT_EQ(column[0].Top, (clientHeight - 4745) / 2);
    EXPECT_FLOAT_EQ(column[8].Top + column[8].Height - column[0].Top, 4745);
    EXPECT_FLOAT_EQ(column[4].Top, column[3].Top + 300 + 100);
    EXPECT_FLOAT_EQ(column[5].Left, 500) << "without left alignment the Left stays";

    Layout::CenterControlsVertical(ClientArea{7875, clientHeight}, 100, true, list);
    // With left alignment the controls take the Left of the first one, which is 0.
    EXPECT_FLOAT_EQ(column[5].Left, 0);
}

TEST(Layout, RowOfThreeGivesTheColumnEdges)
{
    Control label{0, 10, 1140, 195};
    Control box{0, 20, 4200, 285};
    Control button{0, 30, 1275, 315};
    Layout::CenterControlsHorizontal(ClientArea{7875, 5000}, 300, false, {&label, &box, &button});
    // The widths make 6615 and two gaps of 300 give 7215, so the row starts at (7875 - 7215) / 2 =
    // 330. The box follows at 330 + 1140 + 300 = 1770.
    EXPECT_FLOAT_EQ(label.Left, 330);
    EXPECT_FLOAT_EQ(box.Left, 1770);
    EXPECT_FLOAT_EQ(button.Left, 6270);
    EXPECT_FLOAT_EQ(button.Left + button.Width - label.Left, 7215);
    EXPECT_FLOAT_EQ(button.Top, 30);

    Layout::CenterControlsHorizontal(ClientArea{7875, 5000}, 300, true, {&label, &box, &button});
    EXPECT_FLOAT_EQ(box.Top, 10);
    EXPECT_FLOAT_EQ(button.Top, 10);
}

TEST(Layout, AlignRoutinesCopyOnlyWhatTheyAreAskedTo)
{
    const Control base{1770, 400, 4200, 285};
    Control a{0, 0, 1000, 195};
    Layout::AlignControlsLeft(false, &base, {&a});
    EXPECT_EQ(a.Left, 1770);
    EXPECT_EQ(a.Width, 1000);
    Layout::AlignControlsLeft(true, &base, {&a});
    EXPECT_EQ(a.Width, 4200);
    Layout::AlignControlsTop(false, &base, {&a});
    EXPECT_EQ(a.Top, 400);
    EXPECT_EQ(a.Height, 195);
    Layout::AlignControlsTop(true, &base, {&a});
    EXPECT_EQ(a.Height, 285);
}

TEST(Layout, HorizontalDistanceAndRelativeRow)
{
    Control a{100, 50, 1000, 300};
    Control b{0, 0, 500, 200};
    Control c{0, 0, 700, 100};
    Layout::SetHorizontalDistance(120, true, true, {&a, &b, &c});
    EXPECT_EQ(b.Width, 1000);
    // Each Left is the previous control's right edge plus the gap, using the widths already made
    // equal: 100 + 1000 + 120 = 1220.
    EXPECT_EQ(b.Left, 1220);
    EXPECT_EQ(c.Width, 1000);
    EXPECT_EQ(c.Left, 2340);
    EXPECT_EQ(c.Top, 50);

    const Control frame{1000, 0, 4000, 2000};
    Control x{0, 900, 1000, 300};
    Control y{0, 0, 1000, 300};
    Layout::CenterControlsRelativeHorizontal(&frame, 200, {&x, &y});
    // The pair takes 2200 of the frame's 4000, leaving 900 on either side; the frame's own Left of
    // 1000 is added.
    EXPECT_EQ(x.Left, 1900);
    EXPECT_EQ(y.Left, 3100);
    EXPECT_EQ(y.Top, 900);
}

TEST(Layout, TolerantRoutinesSkipMissingControls)
{
    Control a{0, 0, 1000, 300};
    Control b{0, 0, 500, 200};
    const Control base{1770, 400, 4200, 285};
    Layout::AlignControlsLeft(true, &base, {nullptr, &a});
    EXPECT_EQ(a.Left, 1770);
    Layout::AlignControlsTop(true, nullptr, {&b});
    EXPECT_EQ(b.Top, 0);
    Layout::CenterControlRelativeVertical(nullptr, &base);
    Layout::CenterControlRelativeVerticalTop(&b, nullptr);
    EXPECT_EQ(b.Top, 0);
    Layout::SetHorizontalDistance(100, false, false, {&a, nullptr, &b});
    // The null entry keeps b from being placed after a, which would have given 1100, whereas
    // AlignControlsLeft above goes on past a null.
    EXPECT_EQ(b.Left, 0);
    Layout::CenterControlsRelativeHorizontal(&base, 100, {nullptr, &b});
    Layout::CenterControlsVertical(ClientArea{7875, 5000}, 100, false, {});
}

TEST(Layout, TwipsAndPixels)
{
    // A twip is 1/1440 inch, so 7875 * 96 / 1440 = 525.
    EXPECT_EQ(Layout::TwipsToPixels(7875, 96), 525);
    EXPECT_EQ(Layout::TwipsToPixels(330, 96), 22);
    EXPECT_EQ(Layout::TwipsToPixels(1440, 120), 120);
    EXPECT_FLOAT_EQ(Layout::PixelsToTwips(354, 96), 5310);
}
