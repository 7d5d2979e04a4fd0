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
  std::string version;             // "<short>.<build>": the one version the program, its
                                   // installed folder, its package and its feed name
  std::string commit;              // the source commit of this build ("" when unknown)
  std::string updatePlatform;      // the builds an update feed must be signed for
  std::string updateChannel;       // the channel an update feed must be signed for
  std::string settingsDomain;      // GlobalSettingsDomain
  std::string accountURL;          // AccountURL
  std::string updatePublicKey;     // the update feed's signing key, Base64 of 32 bytes
  Json::Value settingsDefaults;    // GlobalSettingsDefaults (an object, possibly empty)
};

// The compiled-in information, parsed on first use.
const Info& Get();

// The version as people read it everywhere (About, terminal, log): "1.0.1 (commit abc1234)",
// or the version alone when the commit is unknown.
std::string VersionText();

}  // namespace platform::bundle
