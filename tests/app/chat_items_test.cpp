// Chat rows: texts by kind with their placeholders, names, avatars and node markers,
// clipboard texts, instructions by system version, and peer text shown as text.
#include "app/VNChatItems.h"

#include "app/VNChat.h"
#include "tests/app/AppTestEnv.h"

namespace vn::test {
namespace {

// The base 1700000000 is 22:13:20 on 14 November; 18 hours and 56 minutes more give 17:09:20 on
// the 15th. The expected texts "17:09" and "15/11/2023" below are written out from this value, so
// changing it means changing them too.
constexpr uint64_t kT = 1700000000 + 3600 * 18 + 60 * 56;  // 2023-11-15 17:09:20 UTC

// Fills the session with the signed-in operator "op1", a second operator, a client and that
// client's one computer. Ids left out here, such as "x", "op9" and "n404", serve as the unknown
// ones, so adding them would change what several tests check.
class ItemsTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    session->userId = "op1";
    session->ownNodeId = "100";
    session->userNames = {{"op1", "Me Myself"}, {"op2", "Ann"}, {"5", "Bob"}};
    session->nodes["n1"] = {"5", "Office", "macOS"};
  }
  // The row with the test's model as its context, as its timeline gives it.
  template <class Row>
  Row Of(Row row) {
    // The row arrives by value, so the model is set on a copy and the caller's row keeps its own
    // context. Rows built without this helper have no model and show the plain session texts.
    row.context = model;
    return row;
  }
};

// Runs first without a model, then in demo mode. The session's own user "op1" gets texts with no
// operator name in them, while "op2" is named as Ann in the allowed text.
TEST_F(ItemsTest, RequestTextsFillOperatorClientAndNode) {
  struct Case {
    std::string reqId;
    int type;
    std::string node;
    // Empty when the row has no text at all, as for type 7, which lies outside the handled 0, 1
    // and 2.
    std::optional<std::string> want;
  } cases[] = {
      {"op2", 1, "n1", VNReplace(VNReplace(VNReplace(L("IDS_CHAT_RCRQ_OP2_ALLOWED"), "{operator}", "Ann"), "{client}", "Bob"), "{node}", "Office")},
      {"op1", 0, "n1", VNReplace(VNReplace(L("IDS_CHAT_RCRQ_OP"), "{client}", "Bob"), "{node}", "Office")},
      {"op1", 2, "unknown", VNReplace(VNReplace(L("IDS_CHAT_RCRQ_OP_DENIED"), "{client}", "Bob"), "{node}", "")},
      {"op2", 2, "n1", VNReplace(VNReplace(L("IDS_CHAT_RCRQ_OP_DENIED"), "{client}", "Bob"), "{node}", "Office")},
      {"op1", 7, "n1", std::nullopt},
  };
  // For example "op2" with type 1 on "n1" yields the allowed text with Ann, Bob and Office filled
  // in. An unknown node leaves its placeholder empty here, whereas a permission row shows the
  // node's id instead.
  for (const auto& c : cases) {
    VNChatItemRequest item("m", c.reqId, "5", kT, c.node, c.type);
    EXPECT_EQ(item.info(), c.want) << c.reqId << " " << c.type;
  }
  // Without the placeholder in the table text, the first case would still compare equal while
  // proving nothing about the operator's name.
  EXPECT_EQ(L("IDS_CHAT_RCRQ_OP2_ALLOWED").find("{operator}") != std::string::npos, true);

  // The second flag is demo mode. From here on, rows made through Of read it from the model: an
  // allowed request has a fixed text without names, and a denied one has none.
  model->setSessionModes(false, true);
  EXPECT_EQ(Of(VNChatItemRequest("m", "op2", "5", kT, "n1", 1)).info(), L("IDS_CHAT_RCRQ_DEMO_ALLOWED"));
  EXPECT_EQ(Of(VNChatItemRequest("m", "op2", "5", kT, "n1", 2)).info(), std::nullopt);
  // A missing text is an empty string for display but stays absent for the clipboard, so callers
  // must tell the two apart.
  EXPECT_EQ(Of(VNChatItemRequest("m", "op2", "5", kT, "n1", 2)).displayedInfo(), "");
  EXPECT_EQ(Of(VNChatItemRequest("m", "op2", "5", kT, "n1", 2)).textForClipboard(), std::nullopt);
}

// A row is local when its node is the session's own, which SetUp makes "100".
TEST_F(ItemsTest, LocalRowsConcernThisComputer) {
  EXPECT_TRUE(VNChatItemRequest("m", "op1", "5", kT, "100", 0).local());
  EXPECT_FALSE(VNChatItemRequest("m", "op1", "5", kT, "101", 0).local());
  EXPECT_TRUE(VNChatItemRootRequest("m", "5", "op1", kT, "100", 0).local());
  // For a connection it is the peer, the fourth argument, that is compared with the own node, not
  // the node "n1" before it.
  EXPECT_TRUE(VNChatItemConnection("m", "rc_connect", "n1", "100", kT).local());
  EXPECT_FALSE(VNChatItemInfo("m", "x", kT).local());
}

TEST_F(ItemsTest, PermitRootAndInformationTexts) {
  // Unknown author and node: "{client}" empty, "{node}" the id.
  EXPECT_EQ(VNChatItemPermit("m", "x", kT, "n9", "view").info(),
            VNReplace(VNReplace(L("IDS_PERMISSION_GRANTED_OPERATOR_VIEW"), "{client}", ""), "{node}", "n9"));
  // Unknown author, known node: the node's owner id.
  EXPECT_EQ(VNChatItemPermit("m", "x", kT, "n1", "control").info(),
            VNReplace(VNReplace(L("IDS_PERMISSION_GRANTED_OPERATOR_CTRL"), "{client}", "5"), "{node}", "Office"));
  // The client comes before the operator here, the reverse of VNChatItemRequest. Both are strings,
  // so a swapped pair still compiles and only the names in the text show it.
  EXPECT_EQ(VNChatItemRootRequest("m", "5", "op2", kT, "n1", 0).info(),
            VNReplace(VNReplace(VNReplace(L("IDS_CHAT_ROOT_OP2"), "{operator}", "Ann"), "{client}", "Bob"), "{node}", "Office"));
  EXPECT_EQ(VNChatItemRootRequest("m", "5", "op1", kT, "n1", 0).info(),
            VNReplace(VNReplace(L("IDS_CHAT_ROOT_OP"), "{client}", "Bob"), "{node}", "Office"));
  EXPECT_EQ(VNChatItemConnection("m", "rc_disconnect", "n1", "100", kT).info(), L("IDS_CHAT_RC_DISCONNECTED"));

  auto stop = Of(VNChatItemSessionStatus("m", "session_stop", kT));
  EXPECT_EQ(stop.info(), L("IDS_CHAT_SESSION_END"));
  // The row already exists when the mode changes, and its next text follows the new mode. A text
  // worked out once at construction would fail here.
  model->setSessionModes(true, false);
  EXPECT_EQ(stop.info(), VNReplace(L("IDS_CHAT_QC_END"), "{reason}", L("IDS_CHAT_QC_REASON_ENDED")));

  VNChatItemInfo service("m", "maintenance", kT);
  EXPECT_EQ(service.displayedInfo(), "maintenance \u2022\u00A017:09");
  EXPECT_EQ(service.textForClipboard(), "<INFO> 17:09: maintenance");
}

TEST_F(ItemsTest, MessageNamesAvatarsAndMarkers) {
  auto client = Of(VNChatItemMessage("m", std::string("5"), std::string("5"), kT, std::string("hi"), std::string("9")));
  // The session knows "5" as Bob, yet the row shows the general client label: a message takes its
  // author's name from the model's user records, and there is none for "5" so far.
  EXPECT_EQ(client.displayedName(), L("IDS_CHAT_AUTHOR_CLIENT"));
  EXPECT_EQ(client.displayedAvatarName(), "faceChatTeal");  // 5 modulo 8
  model->addUserInfo("5", "Bobby", "Acme", "5", false);
  EXPECT_EQ(client.displayedName(), "Bobby");

  EXPECT_TRUE(client.overlayIsHidden());  // one known node
  // The marker tells a client's computers apart, so it appears once the author owns two known
  // nodes. The row made earlier picks this up without being built again.
  session->nodes["n2"] = {"5", "Home", ""};
  EXPECT_FALSE(client.overlayIsHidden());
  EXPECT_EQ(client.overlayImageName(), "ball3");  // 9 % 7 + 1
  EXPECT_FALSE(client.overlayImage().isNull());

  // Gives the own user a record as well, to show that the "me" label wins over a recorded name.
  model->addUserInfo("op1", "Known Name", "", "5", false);
  auto mine = Of(VNChatItemMessage("m", std::string("5"), std::string("op1"), kT, std::string("x"), std::nullopt));
  EXPECT_EQ(mine.displayedName(), L("IDS_CHAT_AUTHOR_ME"));
  EXPECT_TRUE(mine.overlayIsHidden());
  EXPECT_TRUE(mine.overlayImage().isNull());
  auto other = Of(VNChatItemMessage("m", std::string("5"), std::string("op9"), kT, std::string("x"), std::nullopt));
  EXPECT_EQ(other.displayedName(), L("IDS_CHAT_AUTHOR_OPERATOR"));
  // A negative node id counts by its magnitude: 9 % 7 + 1 is 3. The plain C++ remainder would give
  // -2 + 1 = -1, which names no marker.
  VNChatItemMessage negative("m", std::string("5"), std::string("5"), kT, std::string("x"), std::string("-9"));
  EXPECT_EQ(negative.overlayImageName(), "ball3");

  QImage avatar(8, 8, QImage::Format_ARGB32);
  // A QImage made from a size starts with undefined pixels, so it is filled before its contents
  // are compared below.
  avatar.fill(Qt::blue);
  model->updateUserInfo("5", std::nullopt, avatar, std::nullopt, std::nullopt);
  EXPECT_EQ(client.displayedAvatar(), avatar);
}

TEST_F(ItemsTest, ClipboardTextsAndBodies) {
  // With the session's names gone, "Ann" can only come from the model's record.
  session->userNames.clear();
  model->addUserInfo("ann", "Ann", "", "5", false);
  auto m = Of(VNChatItemMessage("m", std::string("5"), std::string("ann"), kT, std::string("hi"), std::nullopt));
  EXPECT_EQ(m.textForClipboard(), "<Ann> 17:09: hi");
  EXPECT_EQ(m.messageBody(), "hi");
  // Time 0 stands for no date: the separator has no displayed time and an empty clipboard text,
  // and its id is "0" without the minus sign that other separators carry.
  VNChatItemDate zero(0);
  EXPECT_EQ(zero.itemId(), "0");
  EXPECT_EQ(zero.displayedTimestamp(), std::nullopt);
  EXPECT_EQ(zero.textForClipboard(), "");
  EXPECT_EQ(VNChatItemDate(kT).textForClipboard(), "15/11/2023");
}

TEST_F(ItemsTest, PeerTextIsShownAsTextWithLinksOverAddresses) {
  VNChatItemMessage m("m", std::string("5"), std::string("5"), kT,
                      std::string("<b>x</b> see https://example.com/a?b=1&c=2. or www.example.org"), std::nullopt);
  const VNRichText& r = m.displayedMessage;
  // The plain text keeps each character as sent, tags included; only the HTML form is escaped.
  EXPECT_EQ(r.plain.toStdString(), "<b>x</b> see https://example.com/a?b=1&c=2. or www.example.org");
  EXPECT_FALSE(r.html.contains("<b>"));
  EXPECT_TRUE(r.html.contains("&lt;b&gt;x&lt;/b&gt;"));
  // Asserted rather than expected, because the next lines index the list.
  ASSERT_EQ(r.links.size(), 2u);
  // Link positions count characters of the plain text, not of the longer escaped HTML. The first
  // link starts at 13 and is 29 long, so the full stop at 42 stays outside it.
  EXPECT_EQ(r.plain.mid(r.links[0].start, r.links[0].length), "https://example.com/a?b=1&c=2");
  EXPECT_EQ(r.links[0].url, "https://example.com/a?b=1&c=2");
  EXPECT_EQ(r.links[1].url, "http://www.example.org");
  EXPECT_TRUE(r.html.contains("color:#2e2f30"));
}

TEST_F(ItemsTest, BotMessagesMapCodesAndKeepOnlySafeMarkup) {
  // The message is a code that is replaced by a text from the string table. That text may carry
  // markup, which formats the HTML and is absent from the plain form.
  VNChatItemBotMessage granted("m", std::string("5"), std::string("bot"), kT, std::string("request_granted"), std::nullopt);
  EXPECT_EQ(granted.displayedName(), L("IDS_CHAT_AUTHOR_BOT"));
  EXPECT_EQ(granted.displayedAvatarName(), "faceChatBot");
  EXPECT_TRUE(granted.overlayIsHidden());
  EXPECT_TRUE(granted.displayedMessage.html.contains("<b>"));  // the table text's own markup
  EXPECT_FALSE(granted.displayedMessage.plain.contains("<b>"));

  struct Case {
    const char* in;
    const char* plain;
    std::vector<const char*> absent;  // must not appear in the HTML
  } cases[] = {
      {"<img src=\"http://evil/x.png\">hi", "<img src=\"http://evil/x.png\">hi", {"<img"}},
      {"<script>alert(1)</script>", "<script>alert(1)</script>", {"<script"}},
      {"<span style=\"background:url(http://evil)\">a</span>", "a", {"background", "evil"}},
      {"<p style=\"color:red\">a</p>", "a", {"color:red"}},
      {"<a href=\"javascript:alert(1)\">x</a>", "<a href=\"javascript:alert(1)\">x</a>", {"href=\"javascript"}},
      {"<b>bold<i>both</b>", "boldboth", {}},
      {"a &amp; b &lt;c&gt; &bogus; <", "a & b <c> &bogus; <", {"<c>"}},
      {"<!-- hidden --><style>x</style>", "<!-- hidden --><style>x</style>", {"<style", "<!--"}},
  };
  // Markup that is not accepted stays visible as typed characters, while span and p are taken as
  // tags but lose their style. Entities are decoded once for the plain text, so "&lt;c&gt;"
  // becomes "<c>" there and must be escaped again in the HTML; an unknown one such as "&bogus;"
  // stays as it is.
  for (const auto& c : cases) {
    VNChatItemBotMessage m("m", std::string("5"), std::string("bot"), kT, std::string(c.in), std::nullopt);
    EXPECT_EQ(m.displayedMessage.plain.toStdString(), c.plain) << c.in;
    for (const char* a : c.absent) EXPECT_FALSE(m.displayedMessage.html.contains(a)) << c.in << " has " << a;
  }
  VNChatItemBotMessage link("m", std::string("5"), std::string("bot"), kT,
                            std::string("go <a href=\"https://x.example/p\" onclick=\"y\">there</a>"), std::nullopt);
  ASSERT_EQ(link.displayedMessage.links.size(), 1u);
  EXPECT_EQ(link.displayedMessage.links[0].url, "https://x.example/p");
  // The link covers the visible words, not the address: in "go there" it starts at 3 and is 5
  // long.
  EXPECT_EQ(link.displayedMessage.plain.mid(link.displayedMessage.links[0].start, link.displayedMessage.links[0].length), "there");
  EXPECT_FALSE(link.displayedMessage.html.contains("onclick"));
}

TEST_F(ItemsTest, InstructionsFollowTheNodesSystemVersion) {
  struct Case {
    std::optional<std::string> vnum;  // none: node unknown
    bool monterey;
  } cases[] = {{"12", true}, {"1", true}, {"13", false}, {"", false}, {"twelve", false}, {"0", false}, {std::nullopt, false}};
  // The older instructions go to versions that read as a number from 1 to 12. An empty, zero or
  // unreadable version and an unknown node all fall to the newer ones.
  for (const auto& c : cases) {
    // Removes the entry of the previous case, or the case without a version would still find one.
    session->systems.clear();
    if (c.vnum) session->systems["n1"] = {"", "", *c.vnum};
    VNChatItemInstruction view("m", std::string("5"), std::string("bot"), kT, std::string("n1"), "view");
    EXPECT_EQ(view.isMonterreyOrOlder(), c.monterey) << c.vnum.value_or("unknown");
    EXPECT_EQ(view.displayedInstructionFirstStep(),
              L(c.monterey ? "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_MONTERREY_VIEW" : "IDS_INSTRUCTION_STEP_FIRST_OPERATOR_VENTURA_VIEW"));
    EXPECT_TRUE(view.displayed().plain.contains(
        QString::fromStdString(L(c.monterey ? "IDS_SYSTEM_SETTINGS_MONTERREY" : "IDS_SYSTEM_SETTINGS_VENTURA"))));
  }
  VNChatItemInstruction ctrl("m", std::string("5"), std::string("bot"), kT, std::string("n1"), "accessibility");
  EXPECT_EQ(ctrl.displayedPermission(), L("IDS_INSTRUCTION_LABEL_ACCESSIBILITY"));
  EXPECT_EQ(ctrl.displayedBotIconName(), "bot_blue");
  EXPECT_FALSE(ctrl.displayedBotIcon().isNull());
  EXPECT_EQ(ctrl.displayedInstructionCaption(), VNReplace(L("IDS_INSTRUCTION_CAPTION"), "{node}", "Office"));
  EXPECT_TRUE(ctrl.displayed().truncateTail);
  int told = 0;
  // The callback is how a row reports that its look has changed; expanding it must call this
  // exactly once.
  ctrl.onDisplayChanged = [&] { ++told; };
  ctrl.setExpanded(true);
  EXPECT_EQ(told, 1);
  EXPECT_FALSE(ctrl.displayed().truncateTail);
  EXPECT_EQ(ctrl.disclosureButtonImageName(), "instruction_expand_up");
  std::string body = *ctrl.messageBody();
  // Five line breaks make six lines of body, and the clipboard text is that same body behind its
  // kind and time.
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 5);
  EXPECT_EQ(ctrl.textForClipboard(), "<INSTRUCTION> 17:09: " + body);
  // An unknown node: no caption.
  VNChatItemInstruction unknown("m", std::string("5"), std::string("bot"), kT, std::string("n404"), "view");
  EXPECT_EQ(unknown.displayedInstructionCaption(), "");
}

TEST_F(ItemsTest, GreetingUsesCompanyAndNameOrUnknown) {
  auto info = std::make_shared<VNChatUserInfo>("3", "Eve", "Acme", true);
  VNChatItemGreeting g(info, kT);
  EXPECT_EQ(g.displayedName(), "Acme");
  EXPECT_EQ(g.displayedDescription(), L("IDS_OPERATOR_COMPANY_PREFIX") + "Eve");
  EXPECT_FALSE(g.displayedAvatar().isNull());  // "faceChatVioletLarge"
  // With neither company nor name, both lines read "Unknown", and the description drops its
  // prefix.
  VNChatItemGreeting none(std::make_shared<VNChatUserInfo>("3", "", "", false), kT);
  EXPECT_EQ(none.displayedName(), "Unknown");
  EXPECT_EQ(none.displayedDescription(), "Unknown");
}

}  // namespace
}  // namespace vn::test
