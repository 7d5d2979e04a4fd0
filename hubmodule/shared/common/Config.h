#pragma once
// The settings store: typed values by key in the program's preference domain, in the
// current user's scope (anyUser false) or the machine-wide scope (anyUser true, root only).
// Keys absent from the store fall back to the bundle's compiled-in defaults. Every read sees
// values written meanwhile by other processes; every write reaches the disk at once.
// Thread-safe.
#include <string>
#include <vector>

namespace tarvik::Config {

enum class NumberKind { Int, Double };

bool Has(const char* key, bool anyUser);
// Converts the stored value: numbers without loss, booleans as 0/1, texts by their
// leading number (a text without digits gives 0). False when absent or not convertible.
bool GetNumber(const char* key, NumberKind kind, void* result, bool anyUser);
void SetNumber(const char* key, NumberKind kind, const void* value, bool anyUser);
int GetInt(const char* key, int def, bool anyUser);
void SetInt(const char* key, int value, bool anyUser);
double GetDouble(const char* key, double def, bool anyUser);
void SetDouble(const char* key, double value, bool anyUser);
// The stored text; the default when absent or not a text.
std::string GetString(const char* key, const std::string& def, bool anyUser);
void SetString(const char* key, const std::string& value, bool anyUser);
// A list of texts: an array's text members, or a text's items separated by commas or white
// space; empty when absent or of another kind.
std::vector<std::string> GetStringList(const char* key, bool anyUser);

}  // namespace tarvik::Config
