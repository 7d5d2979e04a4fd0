// Feeds JSON text from the chat server to the chat timeline, as the session bridge hands
// it over: an array is a history, anything else a single record. Every row made is asked
// for its texts, clipboard text and record, as the chat view would.
#include <QCoreApplication>
#include <QLocale>

#include <cstdint>
#include <string>

#include "app/Localizer.h"
#include "app/VNChat.h"
#include "hubmodule/hub/JsonText.h"
#include "hubmodule/hub/Module.h"

namespace hjson = kelmark::vn2::hubmodule::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    ::setenv("TZ", "UTC", 1);
    Localizer::setPreferredLanguages({"en"});
    // A row names this computer's node as the hub module knows it: the target owns the
    // module, as main() does, until exit.
    static kelmark::vn2::hubmodule::HubModule module;
    return true;
  }();
  (void)ready;
  Json::Value value;
  if (!hjson::Parse(std::string(reinterpret_cast<const char*>(data), size), value)) return 0;
  VNChat chat;
  if (value.isArray()) {
    chat.setHistory(value);
    for (const Json::Value& record : value) chat.updateMessageFromJson(record);
  } else {
    chat.updateMessageFromJson(value);
  }
  for (const VNChatItemPtr& row : chat.timeline()) {
    (void)row->textForClipboard();
    (void)row->messageBody();
    if (auto record = row->json()) chat.updateMessageFromJson(*record);
    if (auto m = std::dynamic_pointer_cast<VNChatItemMessage>(row)) chat.deleteMessage(m->msgId);
  }
  return 0;
}
