#pragma once
// Common set-up of the shell's tests: UTC, an English (UK) locale for times and dates,
// English as the user's language, a fake chat session, a fresh model and shell state, and
// the test's own hub module (with fake network services) and chat session, which the
// shell's accessors serve while the test runs.
#include <QLocale>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "app/AppDelegateState.h"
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
    Model::model()->reset();
    AppDelegateState::Current() = AppDelegateState{};
    hubModule = std::make_unique<kelmark::vn2::hubmodule::HubModule>(std::make_shared<FakeHubServices>());
    chatSession = std::make_unique<kelmark::vn2::chat::Session>(*hubModule);
  }
  void TearDown() override {
    chatSession.reset();
    hubModule.reset();
    AppDelegateState::Current() = AppDelegateState{};
  }

  static std::string L(const char* key) { return Localizer::localizedStringForKey(key); }

  std::shared_ptr<FakeSessionInfo> session;
  std::unique_ptr<kelmark::vn2::hubmodule::HubModule> hubModule;
  std::unique_ptr<kelmark::vn2::chat::Session> chatSession;
};

}  // namespace vn::test
