// The product's name, version numbers, build type, date and language. The build type is "T1",
// or "T" when the environment variable ZRF_FORCE_FINAL exists at the first call that needs it.
#pragma once

#include <cstdint>
#include <string>

// True when ZRF_FORCE_FINAL exists (any value); read once per process.
bool forceFinal();

// "2.7.4 patch 1 build 3310", or "2.7.4-T/MB" when the build type is forced to final.
const char* getProductVersion();
const char* getProductBuildType();
// "2.7.4-T1-3310" (build type in the middle).
const char* getShortProductVersion();
// "2.7.4-3310".
const char* getSimpleProductVersion();
// The numbers that go into the IP configuration query.
void getProductVersion(uint8_t& major, uint8_t& minor, uint8_t& revision, uint16_t& build);
int getProductVersionMajor();
int getProductVersionMinor();
int getProductVersionRevision();
const char* getProductBuildLanguage();
const char* getProductDate();
const std::string& getProductName();
// The product name, a space and getProductVersion() as it was when the program started.
const std::string& getFullProductName();
