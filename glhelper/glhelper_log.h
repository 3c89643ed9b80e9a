// What the exports start the log writer with: the name that its files and host lines carry, and
// the component of a settings record whose threshold applies to this library.
#pragma once

#include <stdint.h>

inline constexpr const char *kGlHelperLogName = "_glhelper";
inline constexpr int32_t kGlHelperComponent = 3;
