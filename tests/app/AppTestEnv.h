#pragma once
// Common set-up of the shell's tests: UTC, an English (UK) locale for times and dates,
// English as the user's language, a fake chat session, a fresh model and shell state.
#include <QLocale>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include "app/AppDelegateState.h"
#include "app/Localizer.h"
#include "app/Model.h"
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
  }
  void TearDown() override { AppDelegateState::Current() = AppDelegateState{}; }

  static std::string L(const char* key) { return Localizer::localizedStringForKey(key); }

  std::shared_ptr<FakeSessionInfo> session;
};

}  // namespace vn::test
