#pragma once
// The bundle information compiled into the program: what a macOS program would read from
// its Info.plist. Read-only, process-wide, safe from any thread.
#include <json/value.h>
#include <string>

namespace platform::bundle {

struct Info {
  std::string bundleName;          // CFBundleName
  std::string shortVersion;        // CFBundleShortVersionString
  std::string bundleVersion;       // CFBundleVersion
  std::string settingsDomain;      // GlobalSettingsDomain
  std::string accountURL;          // AccountURL
  std::string updatePublicKey;     // the update feed's signing key, Base64 of 32 bytes
  Json::Value settingsDefaults;    // GlobalSettingsDefaults (an object, possibly empty)
};

// The compiled-in information, parsed on first use.
const Info& Get();

}  // namespace platform::bundle
