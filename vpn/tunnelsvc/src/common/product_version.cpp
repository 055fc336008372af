/*
 * Holds the product's fixed version numbers and texts. Each formatted text is built lazily into a
 * function-local static, so it is formatted once and kept for the process. Whether the build is
 * forced final is read once from the environment. getProductVersion, getShortProductVersion and
 * getProductBuildType all follow that one reading.
 */
#include "product_version.h"

#include "utils/base/str_format.h"

#include <cstdlib>

namespace {

constexpr int kMajor = 2;
constexpr int kMinor = 7;
constexpr int kRevision = 4;
constexpr int kBuild = 3310;
constexpr const char* kReleaseText = "2.7.4 patch 1 build 3310";
constexpr const char* kBuildLanguage = "en_US";
constexpr const char* kProductDate = "14 Jun 2019";
// Every text built here is well under this size; for example, "2.7.4 patch 1 build 3310" is 24
// characters.
constexpr size_t kTextSize = 128;

// One formatted version text, built once by whichever thread asks first.
struct VersionText {
    char text[kTextSize] = {};
};

const VersionText& makeProductVersion()
{
    static const VersionText version = [] {
        VersionText v;
        // When forced final, 2, 7, 4 and "T" give "2.7.4-T/MB", and the three trailing empty
        // strings add nothing. Otherwise the fixed release text is copied as it is.
        if (forceFinal())
            zanto::utils::snprintfx(v.text, sizeof v.text, "%d.%d.%d-%s/MB%s%s%s", kMajor, kMinor, kRevision,
                                    getProductBuildType(), "", "", "");
        else
            zanto::utils::snprintfx(v.text, sizeof v.text, "%s", kReleaseText);
        return v;
    }();
    return version;
}

} // namespace

bool forceFinal()
{
    // Only presence matters, so a variable set to the empty string still forces final. The cached
    // result means later changes to the environment have no effect.
    static const bool forced = std::getenv("ZRF_FORCE_FINAL") != nullptr;
    return forced;
}

const char* getProductVersion()
{
    return makeProductVersion().text;
}

const char* getProductBuildType()
{
    return forceFinal() ? "T" : "T1";
}

const char* getShortProductVersion()
{
    static const VersionText version = [] {
        VersionText v;
        // When forced final this gives "2.7.4-T-3310", since the build type comes from the same
        // cached reading.
        zanto::utils::snprintfx(v.text, sizeof v.text, "%d.%d.%d-%s-%d", kMajor, kMinor, kRevision,
                                getProductBuildType(), kBuild);
        return v;
    }();
    return version.text;
}

const char* getSimpleProductVersion()
{
    static const VersionText version = [] {
        VersionText v;
        zanto::utils::snprintfx(v.text, sizeof v.text, "%d.%d.%d-%d", kMajor, kMinor, kRevision, kBuild);
        return v;
    }();
    return version.text;
}

// The constants 2, 7, 4 and 3310 fit the narrow output types unchanged.
void getProductVersion(uint8_t& major, uint8_t& minor, uint8_t& revision, uint16_t& build)
{
    major = kMajor;
    minor = kMinor;
    revision = kRevision;
    build = kBuild;
}

int getProductVersionMajor()
{
    return kMajor;
}

int getProductVersionMinor()
{
    return kMinor;
}

int getProductVersionRevision()
{
    return kRevision;
}

const char* getProductBuildLanguage()
{
    return kBuildLanguage;
}

const char* getProductDate()
{
    return kProductDate;
}

const std::string& getProductName()
{
    static const std::string name = "Zanto Tarvel";
    return name;
}

const std::string& getFullProductName()
{
    // This is built from getProductVersion at the first call, so it carries the forced-final form
    // if the variable existed then.
    static const std::string fullName = getProductName() + " " + getProductVersion();
    return fullName;
}

// The full name is fixed as the program starts, so a later change of the environment
// cannot reach it.
namespace {
[[maybe_unused]] const std::string& g_fullProductNameAtStart = getFullProductName();
} // namespace
