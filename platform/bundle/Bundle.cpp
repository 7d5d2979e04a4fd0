#include "platform/bundle/Bundle.h"

#include <json/reader.h>

#include <memory>

#include "bundle_info_data.h"

namespace platform::bundle {

const Info& Get() {
  // Kept for the whole process and never destroyed: threads that end on their own (the port
  // mapper's worker detaches itself) may read the defaults while the process exits.
  static const Info& info = *new Info([] {
    namespace g = generated;
    Info i;
    i.bundleName = g::kBundleName;
    i.shortVersion = g::kShortVersion;
    i.bundleVersion = g::kBundleVersion;
    i.version = g::kVersion;
    i.commit = g::kCommit;
    i.updatePlatform = g::kUpdatePlatform;
    i.updateChannel = g::kUpdateChannel;
    i.settingsDomain = g::kSettingsDomain;
    i.accountURL = g::kAccountURL;
    i.updatePublicKey = g::kUpdatePublicKey;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string text = g::kSettingsDefaultsJson;
    std::string errors;
    if (!reader->parse(text.data(), text.data() + text.size(), &i.settingsDefaults, &errors) ||
        !i.settingsDefaults.isObject())
      i.settingsDefaults = Json::Value(Json::objectValue);
    return i;
  }());
  return info;
}

std::string VersionText() {
  const auto& i = Get();
  return i.commit.empty() ? i.version : i.version + " (commit " + i.commit + ")";
}

}  // namespace platform::bundle
