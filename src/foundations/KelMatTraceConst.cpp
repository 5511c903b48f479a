/*
 * Converts trace names and levels to their texts and back. Values index one shared text table
 * directly; texts are found by exact comparison, and the slot found picks the value from a
 * parallel array.
 */
#include "KelMatTraceConst.h"

#include <cstring>

namespace KelMatTraceConst {
namespace {

constexpr int kNameCount = 10;
constexpr int kLevelCount = 4;

// The ten name texts in value order, then the four level texts.
const char* const kTexts[kNameCount + kLevelCount] = {
    "MAT_CACHE",      "MAT_APPLY",   "MAT_LUMT", "MAT_QRVN", "MAT_VISU", "MAT_BROWSER", "Material",
    "KelMatNewModel", "MAT_COMMAND", "UNKNOWN",  "VERBOSE",  "INFO",     "WARNING",     "ERROR"};

// Must keep the order of kTexts: the slot where a text matches is the index used here.
const Name kNameValues[kNameCount] = {MAT_CACHE,   MAT_APPLY, MAT_LUMT,       MAT_QRVN,    MAT_VISU,
                                      MAT_BROWSER, Material,  KelMatNewModel, MAT_COMMAND, UNKNOWN};

const Level kLevelValues[kLevelCount] = {VERBOSE, INFO, WARNING, ERROR};

constexpr int kUnknownSlot = 9;

}  // namespace

const char* Name_ToStr(Name name) {
  const int slot = static_cast<int>(name);
  return kTexts[slot >= 0 && slot < kNameCount ? slot : kUnknownSlot];
}

// WARNING, value 2, reads slot 10 + 2; a value out of range gives "UNKNOWN".
const char* Level_ToStr(Level level) {
  const int slot = static_cast<int>(level);
  return slot >= 0 && slot < kLevelCount ? kTexts[kNameCount + slot] : kTexts[kUnknownSlot];
}

Name Name_ToEnum(const char* text) {
  if (text == nullptr) return UNKNOWN;
  for (int slot = 0; slot < kNameCount; ++slot) {
    if (std::strcmp(text, kTexts[slot]) == 0) return kNameValues[slot];
  }
  return UNKNOWN;
}

// Null or unmatched text gives VERBOSE, the least severe level.
Level Level_ToEnum(const char* text) {
  if (text == nullptr) return VERBOSE;
  for (int slot = 0; slot < kLevelCount; ++slot) {
    if (std::strcmp(text, kTexts[kNameCount + slot]) == 0) return kLevelValues[slot];
  }
  return VERBOSE;
}

}  // namespace KelMatTraceConst
