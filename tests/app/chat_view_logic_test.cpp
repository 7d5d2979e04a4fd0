// The chat panel's and chat view's decisions without a widget: rows and cells per item
// class, the height cache and the spacer, the pieces a message is sent in, the selection
// gestures, command targets and validation, and the clipboard texts.
#include "app/views/VNChatViewLogic.h"

#include "tests/app/AppTestEnv.h"
#include "tests/app/ChatTestItems.h"

namespace vn::test {
namespace {

// The fixture adds no state of its own. The tests call the logic with items made on the spot and
// hand in small callbacks for measuring rows and finding the row at a height, so each expected
// number can be worked out from the test alone.
class ChatViewLogicTest : public AppTest {};

TEST_F(ChatViewLogicTest, RowsAndCellIdentifiersByItemClass) {
  // Two messages differ only in author: the one by op1 can be deleted, the one by 5 cannot. The
  // bot message also carries op1 among its arguments and still must not be deletable. The plain
  // base item has no cell, hence the empty identifier, yet it counts as selectable.
  struct Case {
    VNChatItemPtr item;
    const char* identifier;
    bool selectable;
    bool deletable;
  } cases[] = {
      {std::make_shared<VNChatItemSpacer>(), "ChatSpacer", false, false},
      {std::make_shared<VNChatItemGreeting>(nullptr, kT), "ChatGreeting", false, false},
      {std::make_shared<VNChatItemInfo>("1", "service", kT), "ChatInfo", true, false},
      {std::make_shared<VNChatItemRequest>("2", "op1", "5", kT, "n", 0), "ChatInfo", true, false},
      {std::make_shared<VNChatItemRootRequest>("3", "5", "op1", kT, "n", 0), "ChatInfo", true, false},
      {std::make_shared<VNChatItemPermit>("4", "5", kT, "n", "view"), "ChatInfo", true, false},
      {std::make_shared<VNChatItemSessionStatus>("5", "session_stop", kT), "ChatInfo", true, false},
      {std::make_shared<VNChatItemConnection>("6", "rc_connect", "n", "p", kT), "ChatInfo", true, false},
      {std::make_shared<VNChatItemInstruction>("7", "5", "op1", kT, std::nullopt, "view"), "ChatInstruction", true,
       false},
      {std::make_shared<VNChatItemBotMessage>("8", "5", "op1", kT, "bot", std::nullopt), "ChatMessage", true, false},
      {Msg("9", "op1"), "ChatMessage", true, true},
      {Msg("10", "5"), "ChatMessage", true, false},
      {std::make_shared<VNChatItemDate>(kT), "ChatDate", true, false},
      {std::make_shared<VNChatItem>(), "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    EXPECT_EQ(VNChatCellIdentifier(c.item.get()), c.identifier);
    EXPECT_EQ(VNChatShouldSelect(c.item.get()), c.selectable);
    EXPECT_EQ(VNChatIsDeletable(c.item.get()), c.deletable);
  }
  // Row 0 is always a fresh spacer; without a chat it is the only row.
  auto rows = VNChatRows({Msg("1", "op1"), Msg("2", "5")});
  // An assertion rather than an expectation, because rows[0] is read next.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(VNChatCellIdentifier(rows[0].get()), "ChatSpacer");
  // Shared pointers compare by address, and both lists live until the end of the statement, so
  // this shows that each call makes its own spacer.
  EXPECT_NE(VNChatRows({})[0], VNChatRows({})[0]);
  EXPECT_EQ(VNChatRows({}).size(), 1u);
}

TEST_F(ChatViewLogicTest, HeightCacheByWidthAndItem) {
  int measured = 0;
  VNChatRowHeights::Measure measure = [&](const VNChatItemPtr& item, double w) {
    ++measured;
    return item->textForClipboard().value_or("").size() + w / 100;
  };
  VNChatRowHeights cache;
  auto a = Msg("1", "op1", "short");
  // Width 0 at the start: measured, nothing cached.
  cache.height(a, 0, measure);
  cache.height(a, 0, measure);
  EXPECT_EQ(measured, 2);
  EXPECT_EQ(cache.size(), 0u);
  const double h = cache.height(a, 300, measure);
  // Same item and same width: the height comes from the cache, so the count stays at 3 after this
  // second call.
  EXPECT_EQ(cache.height(a, 300, measure), h);
  EXPECT_EQ(measured, 3);
  // A width change clears the cache.
  cache.height(a, 400, measure);
  EXPECT_EQ(measured, 4);
  EXPECT_EQ(cache.width(), 400u);
  // An edited message and a message replaced under the same id are measured again.
  a->update(std::nullopt, std::nullopt, 0, std::string("a much longer text than before"), std::nullopt);
  // The object and its id are unchanged here, so the cache has to notice the new content. The
  // count is the proof of that, since going from width 300 to 400 alone raises this height by 1.
  const double edited = cache.height(a, 400, measure);
  EXPECT_EQ(measured, 5);
  EXPECT_GT(edited, h);
  auto replacement = Msg("1", "op1", "x");
  EXPECT_LT(cache.height(replacement, 400, measure), edited);
  EXPECT_EQ(measured, 6);
  // The replacement took over the entry of id 1 instead of adding a second one.
  EXPECT_EQ(cache.size(), 1u);
  // Items without a cell: 0, not cached.
  auto none = std::make_shared<VNChatItemDate>(kT);
  // A negative measurement stands for an item without a cell. It is turned into 0 so that it
  // cannot reduce a sum of row heights.
  EXPECT_EQ(cache.height(none, 400, [](const VNChatItemPtr&, double) { return -1.0; }), 0);
  EXPECT_EQ(cache.size(), 1u);
}

TEST_F(ChatViewLogicTest, SpacerFillsTheFreeSpace) {
  VNChatRowHeights cache;
  int measured = 0;
  // The comma expression counts the call and then returns 40, so with the spacing of 2 each row
  // takes 42.
  auto measure = [&](const VNChatItemPtr&, double) { return ++measured, 40.0; };
  std::vector<VNChatItemPtr> three = {Msg("1", "5"), Msg("2", "5"), Msg("3", "5")};
  // Three rows use 126 of the 500, and one more is held back, which leaves 373. Without rows only
  // that one is taken off, giving 499.
  EXPECT_DOUBLE_EQ(VNChatFreeSpace(three, 300, 500, 2, cache, measure), 500 - 3 * 42 - 1);
  EXPECT_DOUBLE_EQ(VNChatFreeSpace({}, 300, 500, 2, cache, measure), 499);
  // More than fit: 0.1 and only the rows up to the visible height are measured.
  std::vector<VNChatItemPtr> many;
  // The ids start at 100 so that none matches the three messages already in the cache; a cached
  // row would not be counted as measured.
  for (int i = 0; i < 100; ++i) many.push_back(Msg(std::to_string(100 + i), "5"));
  measured = 0;
  // The expected value is the float 0.1 widened to double. It differs from the double 0.1 by more
  // than this comparison tolerates.
  EXPECT_DOUBLE_EQ(VNChatFreeSpace(many, 300, 500, 2, cache, measure), static_cast<double>(0.1f));
  // Eleven rows reach 462 and twelve reach 504, so measuring stops at the twelfth.
  EXPECT_EQ(measured, 12);
}

TEST_F(ChatViewLogicTest, MessagePieces) {
  // Lengths are in UTF-16 units, with at most 4096 to a piece and five pieces to a message: 30,000
  // - 20,480 leaves 9,520. A pair that would straddle a limit moves on whole. After 4095 letters
  // it opens the next piece, which with the "b" has 3 units; at the end of the fifth piece it goes
  // to the rest, 2 units.
  struct Case {
    const char* name;
    QString text;
    std::vector<int> pieceUnits;
    int restUnits;
  };
  const QString pair = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two units
  const Case cases[] = {
      {"10,000 units", QString(10000, 'a'), {4096, 4096, 1808}, 0},
      {"30,000 units: five pieces, rest kept", QString(30000, 'a'), {4096, 4096, 4096, 4096, 4096}, 9520},
      {"pair at 4096 stays whole", QString(4095, 'a') + pair + "b", {4095, 3}, 0},
      {"pair at 20480 stays whole", QString(20479, 'a') + pair, {4096, 4096, 4096, 4096, 4095}, 2},
      {"spaces only", "  \n\t ", {}, 0},
      {"trimmed", "  word \n", {4}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = VNChatCutMessage(c.text);
    // Stops the test on a wrong count, since the loop below indexes pieceUnits by piece.
    ASSERT_EQ(out.pieces.size(), c.pieceUnits.size());
    for (size_t i = 0; i < out.pieces.size(); ++i) {
      const QString piece = QString::fromStdString(out.pieces[i]);
      EXPECT_EQ(piece.size(), c.pieceUnits[i]) << i;
      // Half a surrogate pair has no valid UTF-8 form and would come back as the replacement
      // character, so this catches a pair cut in two.
      EXPECT_FALSE(piece.contains(QChar::ReplacementCharacter)) << i;
    }
    EXPECT_EQ(out.rest.size(), c.restUnits);
  }
  EXPECT_EQ(VNChatCutMessage(" word ").pieces[0], "word");
  // The Unicode line separator becomes a line feed and the paragraph separator a carriage return.
  EXPECT_EQ(VNChatCutMessage(QString("a") + QChar(0x2028) + "b" + QChar(0x2029) + "c").pieces[0], "a\nb\rc");
}

TEST_F(ChatViewLogicTest, SelectionGestures) {
  // Rows of 20 px; 6 rows; row 0 the spacer (not selectable).
  auto rowAt = [](double y) { return y < 0 || y >= 120 ? -1 : static_cast<int>(y / 20); };
  auto selectable = [](int row) { return row != 0; };
  // A plain drag counts from 3 px: moving by 2 and 2 is only about 2.8 px. The range runs from the
  // pressed row to the row under the pointer, without the spacer, and an end below the rows means
  // the last row. In the Ctrl drag from row 2 to row 4, rows 2 and 3 were selected and drop out,
  // while row 4 comes in.
  struct Case {
    const char* name;
    std::set<int> before;
    bool ctrl, shift;
    double pressY, dragX, dragY;
    std::set<int> afterPress, afterDrag;
  } cases[] = {
      {"plain click clears", {2, 3}, false, false, 50, 10, 50, {}, {}},
      {"plain 2 px drag selects nothing", {}, false, false, 50, 12, 52, {}, {}},
      {"plain 3 px drag selects the row", {}, false, false, 50, 10, 53, {}, {2}},
      {"plain drag up over the spacer", {}, false, false, 70, 10, 5, {}, {1, 2, 3}},
      {"drag past the end", {}, false, false, 90, 10, 500, {}, {4, 5}},
      {"shift click adds", {1}, false, true, 70, 10, 70, {1, 3}, {1, 3}},
      {"shift drag adds the range", {1}, false, true, 70, 10, 110, {1, 3}, {1, 3, 4, 5}},
      {"ctrl click deselects", {2, 3}, true, false, 50, 10, 50, {3}, {3}},
      {"ctrl drag toggles against the press", {2, 3}, true, false, 50, 10, 90, {3}, {4}},
      {"ctrl beats shift", {2}, true, true, 50, 10, 50, {}, {}},
      // Both ends outside every row: from the first row to the last.
      {"press outside rows", {2}, false, true, 300, 10, 300, {2}, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VNChatSelection s;
    EXPECT_EQ(s.press(10, c.pressY, c.ctrl, c.shift, c.before, rowAt), c.afterPress);
    // The drag is not told the press point, the modifiers or the earlier selection, so it depends
    // on the press made just before on the same object.
    EXPECT_EQ(s.drag(c.dragX, c.dragY, 6, rowAt, selectable), c.afterDrag);
  }
  EXPECT_EQ(VNChatSelectAll(6, selectable), (std::set<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(VNChatSelectAll(1, selectable), std::set<int>{});
}

TEST_F(ChatViewLogicTest, TargetsValidationAndClipboard) {
  // Without a clicked row (-1), or with one inside the selection, the whole selection is the
  // target, in ascending order. A clicked row outside it stands alone.
  EXPECT_EQ(VNChatTargets(-1, {3, 1}), (std::vector<int>{1, 3}));
  EXPECT_EQ(VNChatTargets(3, {3, 1}), (std::vector<int>{1, 3}));
  EXPECT_EQ(VNChatTargets(2, {3, 1}), (std::vector<int>{2}));

  auto mine1 = Msg("1", "op1", "one"), mine2 = Msg("2", "op1", "two"), theirs = Msg("3", "5", "three");
  auto date = std::make_shared<VNChatItemDate>(kT);
  auto bot = std::make_shared<VNChatItemBotMessage>("8", "5", "op1", kT, "bot", std::nullopt);
  // A date is passed over, so next to an own message it does not prevent deletion. A client's or
  // bot message does, and it brings the count to 0 even with an own message beside it. A clicked
  // item outside the selection is judged alone.
  struct Case {
    const char* name;
    VNChatItemPtr clicked;
    std::vector<VNChatItemPtr> selected;
    bool copyText, remove;
    int count;
  } cases[] = {
      {"one own", nullptr, {mine1}, true, true, 1},
      {"two own", nullptr, {mine1, mine2}, true, true, 2},
      {"own and client's", nullptr, {mine1, theirs}, true, false, 0},
      {"own and a date", nullptr, {date, mine1}, true, true, 1},
      {"date alone", nullptr, {date}, false, false, 0},
      {"bot is never deletable", nullptr, {bot}, true, false, 0},
      {"clicked outside the selection", mine1, {theirs, mine2}, true, true, 1},
      {"clicked date outside", date, {mine1}, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = VNChatValidate(c.clicked.get(), c.clicked != nullptr, c.selected);
    EXPECT_EQ(s.copyText, c.copyText);
    EXPECT_EQ(s.remove, c.remove);
    EXPECT_EQ(s.myCount, c.count);
  }
  EXPECT_EQ(VNChatDeletableIds({date, mine1, theirs, bot, mine2}), (std::vector<std::string>{"1", "2"}));

  auto info1 = std::make_shared<VNChatItemInfo>("i1", "service", kT);
  auto info2 = std::make_shared<VNChatItemSessionStatus>("i2", "session_stop", kT);
  // The optionals are dereferenced below, so they must hold values first.
  ASSERT_TRUE(info1->textForClipboard() && info2->textForClipboard() && info1->messageBody() && info2->messageBody());
  const std::string copy = VNChatCopyText({info1, info2});
  EXPECT_EQ(copy, *info1->textForClipboard() + "\n" + *info2->textForClipboard() + "\n");
  // Bodies are joined with a line break between them only, while the full copy above ends every
  // item with one. With no body at all the result is no value, not an empty text.
  EXPECT_EQ(VNChatCopyBodies({info1, info2}), *info1->messageBody() + "\n" + *info2->messageBody());
  EXPECT_EQ(VNChatCopyBodies({date}), std::nullopt);
  EXPECT_EQ(VNChatCopyText({}), "");

  // The text before the first line break becomes the title and the remainder the explanation, with
  // the surrounding blanks and breaks removed. A single line leaves the explanation empty.
  EXPECT_EQ(VNChatAlertTexts("Delete?\n\n  This cannot be undone. \n"),
            (std::pair<std::string, std::string>{"Delete?", "This cannot be undone."}));
  EXPECT_EQ(VNChatAlertTexts("Only"), (std::pair<std::string, std::string>{"Only", ""}));
  EXPECT_EQ(VNChatAlertTexts(""), (std::pair<std::string, std::string>{}));
}

}  // namespace
}  // namespace vn::test
