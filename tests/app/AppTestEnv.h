#pragma once
// Common set-up of the shell's tests: UTC, an English (UK) locale for times and dates,
// English as the user's language, a fake chat session, and the test's own UI model, hub
// module (with fake network services) and chat session, which collaborators() hands to
// each shell the test makes.
#include <QLocale>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "app/AppDelegate.h"
#include "app/Localizer.h"
#include "app/Model.h"
#include "chat/Session.h"
#include "hubmodule/hub/Module.h"
#include "tests/support/FakeHubServices.h"
#include "tests/support/FakeSessionInfo.h"

namespace vn::test {

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedKingdom));
    Localizer::setStringsFolder(":/strings");
    Localizer::setPreferredLanguages({"en"});
    session = FakeSessionInfo::Install();
    hubModule = std::make_unique<kelmark::vn2::hubmodule::HubModule>(std::make_shared<FakeHubServices>());
    chatSession = std::make_unique<kelmark::vn2::chat::Session>(*hubModule);
  }
  void TearDown() override {
    chatSession.reset();
    hubModule.reset();
  }

  // What a shell of this test is handed: the given collaborators, with the test's hub
  // module, chat session and model where they name none.
  AppDelegate::Collaborators collaborators(AppDelegate::Collaborators c = {}) {
    if (!c.hubModule) c.hubModule = hubModule.get();
    if (!c.chatSession) c.chatSession = chatSession.get();
    if (!c.model) c.model = model;
    return c;
  }

  static std::string L(const char* key) { return Localizer::localizedStringForKey(key); }

  std::shared_ptr<FakeSessionInfo> session;
  // Made with the fixture, so members of a derived fixture can take it.
  std::shared_ptr<Model> model = std::make_shared<Model>();
  std::unique_ptr<kelmark::vn2::hubmodule::HubModule> hubModule;
  std::unique_ptr<kelmark::vn2::chat::Session> chatSession;
};

}  // namespace vn::test
